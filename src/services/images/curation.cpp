/*
 * Discards and restores a picture's files by the same sequence: read the file rows, build a
 * complete plan of moves, announce its paths to the watcher, move the files, then update the rows
 * in one transaction. Files go first and rows second, so a failed step can be undone by moving
 * files back and rolling back. The list of finished moves is shared by both stages and holds
 * pointers into the plan, which must stay unchanged until the rows are committed.
 */
#include "services/images/curation.hpp"

#include "core/utf8.hpp"
#include "platform/file_ops.hpp"
#include "services/directory_watcher/expected_changes.hpp"
#include "services/images/lookup.hpp"

#include <algorithm>

namespace varnica::services::images {
namespace {

namespace fs = std::filesystem;
namespace fstore = services::folder_store;
using services::directory_watcher::expected_changes;

// Looks at the entry itself without following links, so a symbolic link whose target is gone still
// counts as taken.
bool occupied(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

struct Move {
  fs::path from;
  fs::path to;
  std::int64_t row_id = 0;
};

// Emptying the list at the end keeps a later call from moving the same files a second time.
void move_back(std::vector<const Move*>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    (void)move_media_file((*it)->to, (*it)->from);  // a failed move back is not reported
  }
  moved.clear();
}

// Moves the files in order; on a failure puts back those already moved, last first.
AppResult<void> move_all(const std::vector<Move>& plan, std::vector<const Move*>& moved) {
  for (const Move& m : plan) {
    if (auto done = move_media_file(m.from, m.to); !done) {
      move_back(moved);
      return done.error();
    }
    // Points into the caller's vector: growing the plan after this could reallocate it and leave
    // the pointer dangling.
    moved.push_back(&m);
  }
  return {};
}

// Runs the row updates in one deferred transaction; on failure rolls back and moves the files
// back.
template <class Update>
AppResult<void> record_moves(db::Connection& conn, std::vector<const Move*>& moved, Update update) {
  // Rows are rolled back before the files return, and the result of ROLLBACK is ignored because
  // the error worth reporting is the one that led here. It also serves a failed BEGIN, when there
  // is no transaction to undo, and a failed COMMIT, which can leave one open.
  auto fail = [&](const Error& e) -> AppResult<void> {
    (void)conn.exec("ROLLBACK");
    move_back(moved);
    return AppError(e);
  };
  if (auto begun = conn.exec("BEGIN DEFERRED"); !begun) return fail(begun.error());
  for (const Move* m : moved) {
    if (auto r = update(*m); !r) return fail(r.error());
  }
  if (auto committed = conn.exec("COMMIT"); !committed) return fail(committed.error());
  return {};
}

// Both ends of each move are listed, since the watched folder may see a file vanish at one path
// and appear at the other.
std::vector<std::string> paths_of(const std::vector<Move>& plan) {
  std::vector<std::string> paths;
  for (const Move& m : plan) {
    paths.push_back(path_text(m.from));
    paths.push_back(path_text(m.to));
  }
  return paths;
}

}  // namespace

AppResult<void> move_media_file(const fs::path& from, const fs::path& to) {
  const AppError refusal =
      AppError::bad_request("Refusing to overwrite existing file: " + path_text(to));
  // Checked before the folders are made, so a refusal leaves no empty directories behind. The move
  // below still reports a target that appears in between, with the same message.
  if (occupied(to)) return refusal;
  if (to.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    if (ec) return AppError::internal("Failed to create dumpster directory: " + ec.message());
  }
  auto moved = platform::move_file_no_replace(from, to);
  if (moved) return {};
  switch (moved.error().kind) {
    case platform::MoveFailure::TargetExists:
      return refusal;
    case platform::MoveFailure::SourceNotRemoved:
      return AppError::internal("Failed to remove original media: " + moved.error().message);
    case platform::MoveFailure::CopyFailed:
      break;
  }
  return AppError::internal("Failed to copy media to dumpster: " + moved.error().message);
}

AppResult<fs::path> dumpster_target_path(const fs::path& file, const fs::path& watched_folder,
                                         const std::optional<fs::path>& dumpster,
                                         const std::string& library_uuid,
                                         std::int64_t directory_id) {
  const AppError invalid = AppError::bad_request("Invalid source path");
  const fs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") return invalid;
  fs::path relative = name;
  // Compares whole path components, so /a/pics2/1.png is not taken to lie below /a/pics. For
  // /a/pics/x/1.png the folder is used up and f stands at x, which makes relative x/1.png: the
  // result is /a/pics/dumpster/x/1.png, or /d/U/7/x/1.png with dumpster /d, library uuid U and
  // directory 7. A file elsewhere keeps just its name.
  auto [w, f] =
      std::mismatch(watched_folder.begin(), watched_folder.end(), file.begin(), file.end());
  if (w == watched_folder.end() && f != file.end()) {
    relative.clear();
    for (; f != file.end(); ++f) {
      if (*f == "..") return invalid;  // would climb out of the dumpster
      relative /= *f;
    }
  }
  if (!dumpster) return watched_folder / "dumpster" / relative;
  return *dumpster / library_uuid / std::to_string(directory_id) / relative;
}

AppResult<std::size_t> discard_image(db::Library& library, std::int64_t directory_id,
                                     std::int64_t image_id,
                                     const std::optional<fs::path>& dumpster) {
  const AppError no_directory = AppError::not_found(std::string(kWatchDirectoryNotFound));
  fstore::FolderEntry folder;
  {
    // The main connection lives in this block only and is released before the folder's store is
    // opened. A failed read and a missing directory get the same answer.
    auto main = VARNICA_TRY(library.pool->get());
    auto read = fstore::read_folder(library, *main, directory_id);
    if (!read || !*read) return no_directory;
    folder = std::move(**read);
  }
  fstore::PictureStore store(
      VARNICA_TRY(fstore::FolderStore::open_as(library, directory_id, folder.storage)));
  std::vector<Move> plan;
  for (const fstore::CurationFile& row :
       VARNICA_TRY(fstore::picture_files(store, image_id, fstore::Curation::Kept))) {
    // An unreadable path stops the whole discard while the plan is still being built, before a
    // file has moved.
    if (!row.path) return AppError(Error::database("original_path is not text"));
    const fs::path from = *row.path;
    const fs::path to =
        VARNICA_TRY(dumpster_target_path(from, folder.path, dumpster, library.uuid, directory_id));
    plan.push_back({from, to, row.id});
  }
  if (plan.empty()) return AppError::not_found("Image file not found or already discarded");

  // Taken before the first move and held to the end of the function, so it also spans a move back
  // after a failed row update.
  const auto guard = expected_changes().expect(paths_of(plan));
  std::vector<const Move*> moved;
  VARNICA_TRY_VOID(move_all(plan, moved));
  // The row gets the old path along with the new one, because restoring needs to know where the
  // file came from.
  VARNICA_TRY_VOID(record_moves(store.conn(), moved, [&](const Move& m) {
    return fstore::mark_discarded(store, m.row_id, path_text(m.to), path_text(m.from));
  }));
  return plan.size();
}

AppResult<std::size_t> restore_image(db::Library& library, std::int64_t directory_id,
                                     std::int64_t image_id) {
  const AppError none = AppError::not_found(std::string(kDiscardedFileNotFound));
  fstore::PictureStore store(VARNICA_TRY(folder_store::open_folder(library, directory_id, none)));
  std::vector<Move> plan;
  for (const fstore::CurationFile& row :
       VARNICA_TRY(fstore::picture_files(store, image_id, fstore::Curation::Discarded))) {
    if (!row.path || !row.former_path) {
      return AppError(Error::database("a discarded file row has no former path"));
    }
    plan.push_back({*row.path, *row.former_path, row.id});
  }
  if (plan.empty()) return none;
  // All targets are checked before the first move, so a former path already in use is refused
  // without moving the other files out and back.
  for (const Move& m : plan) {
    if (occupied(m.to)) {
      return AppError::bad_request("Cannot restore because the original path already exists: " +
                                   path_text(m.to));
    }
  }
  const auto guard = expected_changes().expect(paths_of(plan));
  std::vector<const Move*> moved;
  VARNICA_TRY_VOID(move_all(plan, moved));
  VARNICA_TRY_VOID(record_moves(store.conn(), moved, [&](const Move& m) {
    return fstore::mark_restored(store, m.row_id, path_text(m.to));
  }));
  return plan.size();
}

}  // namespace varnica::services::images
