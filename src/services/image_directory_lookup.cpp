/*
 * Goes through the directory databases one by one, each over a connection from its own pool, and
 * stops at the first that has the image; a failure in one does not end the search.
 */
#include "services/image_directory_lookup.hpp"

namespace varnica::services {

std::optional<std::int64_t> find_image_directory(db::Library& library, std::int64_t image_id) {
  for (const std::int64_t id : db::list_directory_db_ids(library.directory_dbs.directories_dir())) {
    auto pool = library.directory_dbs.get_existing_directory_pool(id);
    if (!pool || !*pool) continue;
    auto conn = (*pool)->get();
    if (!conn) continue;
    auto found =
        (*conn)->query_value<std::int64_t>("SELECT id FROM images WHERE id = ?1 LIMIT 1", image_id);
    if (found && found->has_value()) return id;
  }
  return std::nullopt;
}

}  // namespace varnica::services
