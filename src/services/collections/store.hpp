// Collections and their items in the primary library's main database: listing, creating,
// reading a page with the items' images, updating, deleting, and adding, removing and
// reordering items. Images are found in the directory databases the viewer may see.
// Blocking functions: run them on the blocking pool; each takes one main connection.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/library.hpp"
#include "services/viewer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::collections {

inline constexpr std::string_view kCollectionNotFound = "Collection not found";

// {"collections": [...]}, the most recently changed first, each with a
// `cover_thumbnail_url` that locates the cover in a directory the viewer may see (else null).
AppResult<nlohmann::json> list_collections(db::Library& primary, const services::Viewer& viewer);

// Creates a collection; {"id", "name", "description", "item_count"}.
AppResult<nlohmann::json> create_collection(db::Library& primary, const std::string& name,
                                            const std::optional<std::string>& description,
                                            const Clock& clock = Clock::system());

// The collection with one page of its items (`images`, `page`, `per_page`, `has_more`);
// NotFound "Collection not found".
AppResult<nlohmann::json> read_collection(db::Library& primary, const services::Viewer& viewer,
                                          std::int64_t collection_id,
                                          std::optional<std::int64_t> page,
                                          std::optional<std::int64_t> per_page);

struct CollectionUpdate {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::int64_t> cover_image_id;
};

// Sets `updated_at` and the given columns; NotFound "Collection not found" when no row.
AppResult<nlohmann::json> update_collection(db::Library& primary, std::int64_t collection_id,
                                            const CollectionUpdate& update,
                                            const Clock& clock = Clock::system());

// Deletes the collection and its items in one transaction; success also for a missing id.
AppResult<nlohmann::json> delete_collection(db::Library& primary, std::int64_t collection_id);

// Appends the images not yet in the collection after its last item; {"success", "added"}.
AppResult<nlohmann::json> add_collection_items(db::Library& primary, std::int64_t collection_id,
                                               const std::vector<std::int64_t>& image_ids,
                                               const Clock& clock = Clock::system());
// Removes the images and recounts `item_count`.
AppResult<nlohmann::json> remove_collection_items(db::Library& primary, std::int64_t collection_id,
                                                  const std::vector<std::int64_t>& image_ids,
                                                  const Clock& clock = Clock::system());
// Gives the listed images the positions 0, 1, 2... in list order.
AppResult<nlohmann::json> reorder_collection_items(db::Library& primary, std::int64_t collection_id,
                                                   const std::vector<std::int64_t>& image_ids);

}  // namespace varnica::services::collections
