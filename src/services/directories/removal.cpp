/*
 * Removes watched folders from a library or unlinks them from their parent folder.
 * remove_directories and remove_parent_rows both stop the watches first and then call
 * remove_folder for one id after another. remove_folder finds out where the pictures are stored,
 * lets remove_rows change the main database in one transaction, and deletes the folder's own
 * database files only after that. Thumbnails come last, once the whole batch is gone, because
 * other folders may share them. Each folder commits on its own, so an error in a batch leaves the
 * earlier removals in place.
 */
#include "services/directories/removal.hpp"

#include "core/log.hpp"
#include "db/folder_storage.hpp"
#include "services/directories/record.hpp"
#include "services/folder_store/maintenance_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace varnica::services::directories {
namespace {

using folder_store::FolderStore;

// Whether any folder still names `parent_path` as its parent.
AppResult<bool> has_children(db::Connection& conn, const std::string& parent_path) {
  const auto any = VARNICA_TRY(conn.query_value<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM watch_directories WHERE parent_path = ?1)", parent_path));
  return any.value_or(0) != 0;
}

// The folder's pictures and row, in one transaction of the main database; `out` is filled
// only when it commits.
AppResult<void> remove_rows(FolderStore& store, bool clean_traces, FolderRemoved& out) {
  db::Connection* main = VARNICA_TRY(store.main());
  // Work goes into a copy, so a rollback leaves the caller's `out` as it was, with `found` already
  // set.
  FolderRemoved removed = out;
  // IMMEDIATE takes SQLite's write lock at once, so no other connection can write to the main
  // database until the transaction ends.
  VARNICA_TRY_VOID(main->exec("BEGIN IMMEDIATE"));
  // The steps run in a lambda so that an early error return, or a failed COMMIT, ends up in `done`
  // and reaches the one ROLLBACK below.
  auto done = [&]() -> Result<void> {
    // A folder's own database that cannot be read still goes; rows of the main database are
    // deleted only with what they leave behind known.
    auto leavings = folder_store::folder_leavings(store);
    if (!leavings && store.in_main()) return leavings.error();
    if (leavings) {
      removed.pictures_read = true;
      removed.images = leavings->images;
      removed.images_deleted = leavings->leaving;
      if (clean_traces) {
        removed.hashes = std::move(leavings->hashes);
        // The count is held at 0 or above: a tag with post_count 3 that loses 5 links goes to 0,
        // not -2. A failed update does not stop the removal.
        for (const auto& [tag_id, links] : leavings->tags) {
          (void)main->execute("UPDATE tags SET post_count = MAX(0, post_count - ?1) WHERE id = ?2",
                              links, tag_id);
        }
      }
    }
    if (store.in_main()) VARNICA_TRY(folder_store::delete_folder_rows(store));
    VARNICA_TRY(main->execute("DELETE FROM watch_directories WHERE id = ?1", store.directory_id()));
    return main->exec("COMMIT");
  }();
  if (!done) {
    (void)main->exec("ROLLBACK");
    return done.error();
  }
  out = std::move(removed);
  return {};
}

void unwatch_all(const DirectoryServices& services, const db::Library& library,
                 const std::vector<std::int64_t>& ids) {
  if (auto watcher = services.current_watcher()) {
    for (const std::int64_t id : ids) watcher->unwatch(library, id);
  }
}

}  // namespace

AppResult<FolderRemoved> remove_folder(db::Library& library, std::int64_t directory_id,
                                       bool clean_traces) {
  std::optional<db::FolderStorage> storage;
  {
    // The scope gives this connection up before the code below opens the store or takes another
    // one.
    auto main = VARNICA_TRY(library.pool->get());
    storage = VARNICA_TRY(
        db::read_folder_storage(*main, library.directory_dbs.directories_dir(), directory_id));
  }
  FolderRemoved out;
  out.found = storage.has_value();
  if (storage) {
    auto store = FolderStore::open_as(library, directory_id, *storage);
    if (store) {
      VARNICA_TRY_VOID(remove_rows(*store, clean_traces, out));
    } else if (*storage == db::FolderStorage::MainDatabase) {
      return store.error();
    } else {
      // Its database cannot be opened: nothing of it can be counted or cleaned.
      auto main = VARNICA_TRY(library.pool->get());
      VARNICA_TRY(main->execute("DELETE FROM watch_directories WHERE id = ?1", directory_id));
    }
  }
  // An empty `storage` also differs from MainDatabase, so an id the library does not watch still
  // has its leftover files deleted. The store above has gone out of scope by now.
  if (storage != db::FolderStorage::MainDatabase) {
    // The row is already gone, so a failure here is passed on in the result and not as an error.
    if (auto deleted = library.directory_dbs.delete_directory_db(directory_id); !deleted) {
      out.database_left = deleted.error();
    }
  }
  return out;
}

AppResult<DirectoriesRemoved> remove_directories(const std::vector<std::int64_t>& ids,
                                                 db::Library& library, bool keep_images,
                                                 const DirectoryServices& services) {
  unwatch_all(services, library, ids);
  DirectoriesRemoved out;
  out.deleted = static_cast<std::int64_t>(ids.size());
  // Gathered over the whole batch: if folders 4 and 9 hold the same content, a check made right
  // after removing 4 would still find it in use by 9.
  std::vector<std::string> hashes;
  for (const std::int64_t id : ids) {
    auto removed = VARNICA_TRY(remove_folder(library, id, !keep_images));
    out.image_count += removed.images;
    out.removed_images += removed.images_deleted;
    if (removed.pictures_read && !keep_images) out.images_removed = true;
    for (auto& hash : removed.hashes) hashes.push_back(std::move(hash));
  }
  // Thumbnails are shared by equal content across the library's folders, so one is deleted
  // only when no remaining picture has its content.
  std::unordered_set<std::string> done;
  for (const auto& hash : hashes) {
    if (done.insert(hash).second) folder_store::delete_thumbnail_if_unused(library, hash);
  }
  return out;
}

AppResult<ParentRowsRemoved> remove_parent_rows(
    db::Library& library, const std::string& path, bool remove_children,
    const DirectoryServices& services, const std::optional<std::vector<std::int64_t>>& only) {
  std::vector<std::int64_t> ids;
  {
    auto conn = VARNICA_TRY(library.pool->get());
    // Matching on parent and id together leaves a listed id alone when it belongs to another
    // parent.
    if (!remove_children && only) {
      int cleared = 0;
      for (const std::int64_t id : *only) {
        cleared += VARNICA_TRY(conn->execute(
            "UPDATE watch_directories SET parent_path = NULL WHERE parent_path = ?1 AND id = ?2",
            path, id));
      }
      return ParentRowsRemoved{cleared, 0, VARNICA_TRY(has_children(*conn, path))};
    }
    if (!remove_children) {
      const int cleared = VARNICA_TRY(conn->execute(
          "UPDATE watch_directories SET parent_path = NULL WHERE parent_path = ?1", path));
      // The update reached every child of this parent, so children_left keeps its default of
      // false.
      return ParentRowsRemoved{cleared, 0};
    }
    // The ids are collected first and the connection is released before remove_folder asks the
    // pool for its own.
    auto st = VARNICA_TRY(conn->prepare("SELECT id FROM watch_directories WHERE parent_path = ?1"));
    st.bind(1, path);
    for (;;) {
      auto more = st.step();
      if (!more || !*more) break;
      if (!st.is_null(0)) ids.push_back(st.get_int64(0));
    }
  }
  // An empty `only` is not the same as none: it drops every id, so nothing is removed.
  if (only) {
    std::erase_if(ids, [&](std::int64_t id) {
      return std::find(only->begin(), only->end(), id) == only->end();
    });
  }
  unwatch_all(services, library, ids);
  std::int64_t removed = 0;
  for (const std::int64_t id : ids) {
    const auto child = VARNICA_TRY(remove_folder(library, id, /*clean_traces=*/false));
    if (child.found) ++removed;
    if (child.database_left) {
      log_warn(kLogTarget, fmt::format("[ParentDir] Failed to delete DB for dir {}: {}", id,
                                       child.database_left->message));
    }
  }
  bool children_left = false;
  // Asked again after the removals, since children outside `only` were not touched. Without
  // `only`, children_left stays false.
  if (only) {
    auto conn = VARNICA_TRY(library.pool->get());
    children_left = VARNICA_TRY(has_children(*conn, path));
  }
  return ParentRowsRemoved{0, removed, children_left};
}

}  // namespace varnica::services::directories
