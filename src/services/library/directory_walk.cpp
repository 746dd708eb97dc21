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

}  // namespace varnica::services::library
