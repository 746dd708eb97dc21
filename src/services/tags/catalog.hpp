// Reading the global tags of a library: the paged tag list, the autocomplete, one tag's row,
// its category change and the statistics. Tags live in the library's main database; what a
// restricted client may see is counted from the image links of the folders it may see, in
// whichever store each keeps its pictures. Blocking functions: run them on the blocking pool.
// Each holds one main-database connection and at most one folder database at a time.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/folder_store/tag_rows.hpp"
#include "services/viewer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace varnica::services::tags {

using services::Viewer;

// Tag id to the number of images carrying it.
using TagCounts = folder_store::TagCounts;

// Per tag, the distinct images of the given folders whose rating is one of `ratings`: those
// of each folder keeping its own database, summed, plus the main database's pictures that a
// given folder kept there holds (each once). `main_db` is the library's main database; a
// folder database that cannot be read, or a failing main-database query, adds nothing.
TagCounts visible_tag_counts(db::Library& library, db::Connection& main_db,
                             const std::unordered_set<std::int64_t>& directory_ids,
                             const std::vector<std::string_view>& ratings);

// The open library `library_id` names (absent or "primary": the primary library);
// NotFound "Library '{id}' not found or not mounted".
AppResult<std::shared_ptr<db::Library>> resolve_tag_library(
    const db::LibraryRegistry& libraries, const std::optional<std::string>& library_id);

struct TagListQuery {
  std::optional<std::string> q;
  std::optional<std::string> category;
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> per_page;
  std::optional<std::string> sort;
  std::optional<std::string> library_id;
};

// {"tags", "total", "page", "per_page"}: one page of the tags the viewer may see; under a
// restriction each `post_count` is the visible count.
AppResult<nlohmann::json> list_tags(const db::LibraryRegistry& libraries, const Viewer& viewer,
                                    const TagListQuery& query);

// Tags whose names start with the normalised fragment, then those that merely contain it,
// the most used first in each group; at most `limit` (clamped to 1..50, default 10).
// BadRequest "Query parameter 'q' is required" for an empty fragment.
AppResult<nlohmann::json> autocomplete_tags(const db::LibraryRegistry& libraries,
                                            const Viewer& viewer, const std::string& q,
                                            std::optional<std::int64_t> limit,
                                            const std::optional<std::string>& library_id);

// The row of the tag with the normalised name; NotFound "Tag not found".
AppResult<nlohmann::json> tag_detail(const db::LibraryRegistry& libraries,
                                     const std::optional<std::string>& library_id,
                                     std::string_view tag_name);

// Sets the category of the tag with the normalised name: {"category", "name"}. The category
// is checked before any library is looked up.
AppResult<nlohmann::json> set_tag_category(const db::LibraryRegistry& libraries,
                                           const std::optional<std::string>& library_id,
                                           std::string_view tag_name, const std::string& category);

// {"by_category", "top_tags", "total"} over every tag of the library.
AppResult<nlohmann::json> tag_stats(const db::LibraryRegistry& libraries,
                                    const std::optional<std::string>& library_id);

}  // namespace varnica::services::tags
