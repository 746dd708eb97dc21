// Collections and their items in the primary library's main database: listing, creating,
// reading a page with the items' images, updating, deleting, and adding, removing and
// reordering items. Pictures are shown from the directory databases the viewer may see.
// Blocking functions: run them on the blocking pool; each takes one main connection.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/library.hpp"
#include "services/images/lookup.hpp"
#include "services/viewer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::collections {

inline constexpr std::string_view kCollectionNotFound = "Collection not found";

// Items and covers are stored by address (library uuid, directory, image id). Rows kept from
// before addresses are placed, at the first call that reads or changes collections, once their
// id names exactly one picture of the primary library; an id that names several stays
// unresolved for good and is shown as {"id", "library_id": null, "directory_id": null,
// "unresolved": true}. A collection object carries `cover_library_id` and
// `cover_directory_id` beside `cover_image_id` (both null for an unresolved cover).

// {"collections": [...]}, the most recently changed first, each with a
// `cover_thumbnail_url` of its cover when the viewer may see it (else null).
AppResult<nlohmann::json> list_collections(const db::LibraryRegistry& libraries,
                                           const services::Viewer& viewer);

// Creates a collection; {"id", "name", "description", "item_count"}.
AppResult<nlohmann::json> create_collection(db::Library& primary, const std::string& name,
                                            const std::optional<std::string>& description,
                                            const Clock& clock = Clock::system());

// The collection with one page of its items (`images`, `page`, `per_page`, `has_more`); an
// item the viewer cannot be shown (library not mounted, directory hidden, row gone) is its
// address alone. NotFound "Collection not found".
AppResult<nlohmann::json> read_collection(const db::LibraryRegistry& libraries,
                                          const services::Viewer& viewer,
                                          std::int64_t collection_id,
                                          std::optional<std::int64_t> page,
                                          std::optional<std::int64_t> per_page);

struct CollectionUpdate {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<images::ImageRef> cover;
};

// Sets `updated_at` and the given columns; the cover must name a picture the viewer may see
// (a bare id that names none is kept by id). NotFound "Collection not found" when no row.
AppResult<nlohmann::json> update_collection(const db::LibraryRegistry& libraries,
                                            const services::Viewer& viewer,
                                            std::int64_t collection_id,
                                            const CollectionUpdate& update,
                                            const Clock& clock = Clock::system());

// Deletes the collection and its items in one transaction; success also for a missing id.
AppResult<nlohmann::json> delete_collection(db::Library& primary, std::int64_t collection_id);

// Appends the pictures not yet in the collection after its last item; {"success", "added"},
// with `errors` (entries as the batch routes give them) for pictures that name nothing: a
// library not mounted, a directory hidden or without a database, a missing row. A bare id
// that names no picture is kept by id, as before addresses.
AppResult<nlohmann::json> add_collection_items(const db::LibraryRegistry& libraries,
                                               const services::Viewer& viewer,
                                               std::int64_t collection_id,
                                               const std::vector<images::ImageRef>& refs,
                                               const Clock& clock = Clock::system());

// An item as the remove and reorder routes name it: an address or a bare id (which also
// matches the rows kept by that id alone), or with `unresolved` only the rows kept by the id.
struct ItemRef {
  images::ImageRef ref;
  bool unresolved = false;
};
// Removes the items and recounts `item_count`; an address that matched nothing because its
// library is not mounted or its directory has no database is listed in `errors`.
AppResult<nlohmann::json> remove_collection_items(const db::LibraryRegistry& libraries,
                                                  std::int64_t collection_id,
                                                  const std::vector<ItemRef>& items,
                                                  const Clock& clock = Clock::system());
// Gives the listed items the positions 0, 1, 2... in list order; `errors` as for removing.
AppResult<nlohmann::json> reorder_collection_items(const db::LibraryRegistry& libraries,
                                                   std::int64_t collection_id,
                                                   const std::vector<ItemRef>& items);

}  // namespace varnica::services::collections
