/*
 * Lists the ids of a library's watched folders and hands the connection of each folder's own
 * database to a callback.
 */
#include "services/library/directory_walk.hpp"

#include "services/folder_store/folder_store.hpp"

namespace varnica::services::library {

std::vector<std::int64_t> walked_directory_ids(db::Library& library,
                                               std::optional<std::int64_t> only) {
  if (only) return {*only};
  std::vector<std::int64_t> ids;
  if (auto folders = folder_store::list_folders(library)) {
    for (const auto& folder : *folders) ids.push_back(folder.id);
  }
  return ids;
}

AppResult<void> walk_directory_dbs(db::Library& library, const std::vector<std::int64_t>& ids,
                                   const DirectoryDbVisit& visit) {
  for (const std::int64_t id : ids) {
    // The store is local to the loop body, so it is gone before the next folder's store is opened.
    auto store = folder_store::FolderStore::open(library, id);
    if (!store || store->in_main()) continue;
    VARNICA_TRY_VOID(visit(id, store->conn()));
  }
  return {};
}

}  // namespace varnica::services::library
