#include "services/library/directory_walk.hpp"

namespace varnica::services::library {

std::vector<std::int64_t> walked_directory_ids(const db::Library& library,
                                               std::optional<std::int64_t> only) {
  if (only) return {*only};
  return db::list_directory_db_ids(library.directory_dbs.directories_dir());
}

}  // namespace varnica::services::library
