#include "services/images/batch_move.hpp"

#include "core/utf8.hpp"
#include "platform/file_ops.hpp"
#include "services/directory_watcher/expected_changes.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>

namespace varnica::services::images {
namespace {

namespace fs = std::filesystem;
using services::directory_watcher::expected_changes;

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Moves `from` into `folder` under its own name or the first free numbered one; gives the
// new path. The watcher is told of both names before each attempt.
AppResult<fs::path> move_into(const fs::path& from, const fs::path& folder) {
  const fs::path name = from.filename();
  for (std::uint32_t n = 0; n < std::numeric_limits<std::int32_t>::max(); ++n) {
    const fs::path to = folder / (n == 0 ? name.string() : numbered_name(name, n));
    if (present(to)) continue;
    const auto guard = expected_changes().expect({path_text(from), path_text(to)});
    auto moved = platform::move_file_no_replace(from, to);
    if (moved) return to;
    if (moved.error().kind != platform::MoveFailure::TargetExists) {
      return AppError::internal("Failed to move file: " + moved.error().message);
    }
  }
  return AppError::internal("Failed to move file: no free name in the target folder");
}

// Where moved files go: the folder, and the directory whose file rows they become when the
// picture's rows are kept in the main database of that directory's library.
struct MoveTarget {
  fs::path folder;
  std::int64_t directory_id = 0;
  db::Library* library = nullptr;
  bool keeps_main_rows = false;  // the directory has no database of its own
};

AppResult<void> move_image(LibraryResolver& libraries, const ImageRef& ref,
                           const MoveTarget& target) {
  const LibraryResolver::Open& open = *VARNICA_TRY(libraries.open(ref.library_id));
  auto conn = VARNICA_TRY(open_ref_db(open, ref));
  const bool in_main =
      !ref.directory_id ||
      !db::directory_db_exists(open.library->directory_dbs.directories_dir(), *ref.directory_id);
  // A main-database file row names its directory, so it follows the file into a directory of
  // the same library that keeps its rows there too; other rows stay with their database.
  const std::optional<std::int64_t> new_directory =
      in_main && target.keeps_main_rows && target.library == open.library.get()
          ? std::optional<std::int64_t>(target.directory_id)
          : std::nullopt;
  const std::int64_t image_id = ref.image_id;
  if (!VARNICA_TRY(
          conn->query_value<std::int64_t>("SELECT 1 FROM images WHERE id = ?1", image_id))) {
    return AppError::not_found(std::string(kImageNotFound));
  }
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto st =
        VARNICA_TRY(conn->prepare("SELECT id, original_path FROM image_files WHERE image_id = ?1"));
    st.bind(1, image_id);
    while (true) {
      auto row = st.step();
      if (!row || !*row) break;
      if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT) continue;
      rows.emplace_back(st.get_int64(0), st.get_text(1));
    }
  }
  for (const auto& [row_id, path] : rows) {
    const fs::path from = path;
    if (!present(from)) continue;
    const fs::path to = VARNICA_TRY(move_into(from, target.folder));  // both names stay expected
    auto updated = new_directory
                       ? conn->execute(
                             "UPDATE image_files SET original_path = ?1, watch_directory_id = ?2 "
                             "WHERE id = ?3",
                             path_text(to), *new_directory, row_id)
                       : conn->execute("UPDATE image_files SET original_path = ?1 WHERE id = ?2",
                                       path_text(to), row_id);
    if (!updated) {
      // The row still names the old place: put the file back there.
      (void)platform::move_file_no_replace(to, from);
      return AppError(updated.error());
    }
  }
  return {};
}

}  // namespace

std::string numbered_name(const fs::path& name, std::uint32_t n) {
  return fmt::format("{}_{}{}", name.stem().string(), n, name.extension().string());
}

AppResult<BatchOutcome> move_images(LibraryResolver& libraries, const std::vector<ImageRef>& refs,
                                    const std::optional<std::string>& target_library_id,
                                    std::int64_t target_directory_id) {
  const AppError no_target = AppError::not_found("Target directory not found");
  const LibraryResolver::Open& destination = *VARNICA_TRY(libraries.open(target_library_id));
  if (!is_visible(destination.visible, target_directory_id)) return no_target;
  MoveTarget target{{}, target_directory_id, destination.library.get(), false};
  {
    auto main = VARNICA_TRY(destination.library->pool->get());
    auto path = main->query_value<std::string>("SELECT path FROM watch_directories WHERE id = ?1",
                                               target_directory_id);
    if (!path || !*path) return no_target;
    target.folder = **path;
  }
  target.keeps_main_rows = !db::directory_db_exists(
      destination.library->directory_dbs.directories_dir(), target_directory_id);
  std::error_code ec;
  if (!fs::is_directory(target.folder, ec)) {
    return AppError::bad_request("Target directory path does not exist on disk");
  }
  BatchOutcome out;
  for (const ImageRef& ref : refs) {
    if (auto done = move_image(libraries, ref, target)) {
      ++out.succeeded;
    } else {
      out.errors.push_back({ref, done.error().text()});
    }
  }
  return out;
}

}  // namespace varnica::services::images
