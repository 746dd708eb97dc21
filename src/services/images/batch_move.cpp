#include "services/images/batch_move.hpp"

#include "core/utf8.hpp"
#include "platform/file_ops.hpp"
#include "services/directory_watcher/expected_changes.hpp"

#include <fmt/format.h>

#include <limits>

namespace varnica::services::images {
namespace {

namespace fs = std::filesystem;
namespace fstore = services::folder_store;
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
  bool keeps_main_rows = false;  // the directory keeps its pictures in the main database
};

// Moves the files of the picture that the addressed store holds; gives whether its file rows
// became the target's.
AppResult<bool> move_image(LibraryResolver& libraries, const ImageRef& ref,
                           const MoveTarget& target) {
  const LibraryResolver::Open& open = *VARNICA_TRY(libraries.open(ref.library_id));
  auto store = VARNICA_TRY(open_ref_store(open, ref));
  const std::int64_t image_id = ref.image_id;
  if (!VARNICA_TRY(fstore::holds_picture(store, image_id))) {
    return AppError::not_found(std::string(kImageNotFound));
  }
  // A main-database file row names its directory, so it follows the file into a directory of
  // the same library that keeps its rows there too; other rows stay with their database.
  const std::optional<std::int64_t> new_directory =
      store.in_main() && target.keeps_main_rows && target.library == open.library.get() &&
              store.directory_id() != target.directory_id
          ? std::optional<std::int64_t>(target.directory_id)
          : std::nullopt;
  bool refoldered = false;
  for (const fstore::CurationFile& row :
       VARNICA_TRY(fstore::picture_files(store, image_id, fstore::Curation::Any))) {
    if (!row.path) continue;
    const fs::path from = *row.path;
    if (!present(from)) continue;
    const fs::path to = VARNICA_TRY(move_into(from, target.folder));  // both names stay expected
    if (auto updated = fstore::repath_file(store, row.id, path_text(to), new_directory); !updated) {
      // The row still names the old place: put the file back there.
      (void)platform::move_file_no_replace(to, from);
      return AppError(updated.error());
    }
    refoldered = refoldered || new_directory.has_value();
  }
  // The picture may have left the folder with its last file row; the move stands either way.
  if (refoldered && store.folder()) (void)store.folder()->refresh_counts();
  return refoldered;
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
    const auto folder = fstore::read_folder(*destination.library, *main, target_directory_id);
    if (!folder || !*folder) return no_target;
    target.folder = (*folder)->path;
    target.keeps_main_rows = (*folder)->storage == db::FolderStorage::MainDatabase;
  }
  std::error_code ec;
  if (!fs::is_directory(target.folder, ec)) {
    return AppError::bad_request("Target directory path does not exist on disk");
  }
  BatchOutcome out;
  bool target_gained = false;
  for (const ImageRef& ref : refs) {
    if (auto done = move_image(libraries, ref, target)) {
      ++out.succeeded;
      target_gained = target_gained || *done;
    } else {
      out.errors.push_back({ref, done.error().text()});
    }
  }
  if (target_gained) {
    auto store = fstore::FolderStore::open(*destination.library, target_directory_id);
    if (store) (void)store->refresh_counts();  // the moves are made; a stale count is no error
  }
  return out;
}

}  // namespace varnica::services::images
