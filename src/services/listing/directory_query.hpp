// The image query over one directory's own database: filters, count, the sort keys of a
// page's prefix, the rows, file locations and tag labels of the page. Runs on the caller's thread
// (a blocking job) and holds one connection of the directory's pool while it runs.
#pragma once
#include "core/app_error.hpp"
#include "db/pool.hpp"
#include "services/listing/filters.hpp"
#include "services/listing/list_item.hpp"
#include "services/listing/sort.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varnica::services::listing {

// A page of list items and the number of all items that pass the filters.
struct ItemPage {
  std::vector<nlohmann::json> items;
  std::int64_t total = 0;
};

// One directory's part of a list request.
struct DirectoryQuery {
  std::int64_t directory_id = 0;
  std::optional<std::string> directory_name;
  std::optional<std::string> library_id;  // the owning library's uuid
  bool show_images = true;
  bool show_videos = true;
  std::int64_t limit = 0;
};

// The count of one directory and the sort keys of its first rows (each key holds its image
// id), in query order.
struct DirectoryKeys {
  std::vector<SortKey> keys;
  std::int64_t total = 0;
  std::int64_t rows = 0;  // rows read for the keys, a skipped row included
  bool complete = false;  // every row that passes the filters was read
  // The SQLite code of a step that ended the rows early because the file is damaged, else 0:
  // the keys are what was read, and the caller can still name the damage.
  int damage_code = 0;
};

// resolve_tag_ids for both lists (an empty list runs no SQL).
AppResult<ResolvedTags> resolve_query_tags(db::Connection& main_db, const ImageListQuery& query);

// The count of the images of `conn` that pass `c` and the sort keys of at least their first
// `limit` rows in the order of `sort` (fewer only when there are fewer), read only from the
// columns the sort needs; the keys are in comparator order (sort_run), and a row an item could
// not be built from takes its place in the limit but gives no key. `c` is made by
// image_filter_conditions with `file_rows` as its FileRowScope::rows; `main_rows` tells a main
// database's rows, whose rating and favourite flag must be set. Kept per database file,
// filters and order while no write reaches that file, so repeating a query, or asking fewer
// rows of it, reads nothing again. A random order draws its keys anew on every call, from
// every matching row kept the same way when there are not too many.
AppResult<std::shared_ptr<const DirectoryKeys>> query_keys(db::Connection& conn,
                                                           const SqlConditions& c,
                                                           std::string_view file_rows,
                                                           std::string_view sort,
                                                           std::int64_t limit, bool main_rows);

// query_keys for the first `directory.limit` rows of one directory database. `tags` is what
// resolve_query_tags gave for the directory's library; its error is the directory's error
// when the query names tags.
AppResult<std::shared_ptr<const DirectoryKeys>> query_directory_keys(
    db::Connection& directory_db, const DirectoryQuery& directory, const ImageListQuery& query,
    const AppResult<ResolvedTags>& tags, std::chrono::system_clock::time_point now);

// Reads the rows of `ids` again (in the order of `ids`; an id whose row is gone or cannot be
// read is left out).
AppResult<std::vector<ImageListRow>> read_rows_by_id(db::Connection& directory_db,
                                                     const std::vector<std::int64_t>& ids);

// Tag name to id, for the names that exist in `tags`.
AppResult<std::map<std::string, std::int64_t>> resolve_tag_ids(
    db::Connection& main_db, const std::vector<std::string>& names);
// The first file row of each image (path and status).
AppResult<FileLocations> load_file_locations(db::Connection& directory_db,
                                             const std::vector<std::int64_t>& image_ids);
// Each image's tag labels, in link order; links to deleted tags are dropped.
AppResult<TagLabels> load_tag_labels(db::Connection& directory_db, db::Connection& main_db,
                                     const std::vector<std::int64_t>& image_ids);
// load_tag_labels in its two halves, so many directories' links can be read apart from the
// main database and their tags named with one lookup: (image id, tag id) in link order, and
// tag id to (category, name).
using TagLinks = std::vector<std::pair<std::int64_t, std::int64_t>>;
using TagNames = std::map<std::int64_t, std::pair<std::string, std::string>>;
AppResult<TagLinks> load_tag_links(db::Connection& directory_db,
                                   const std::vector<std::int64_t>& image_ids);
AppResult<TagNames> load_tag_names(db::Connection& main_db, const std::set<std::int64_t>& tag_ids);
// The labels of `links` whose tag is in `names`.
TagLabels tag_labels(const TagLinks& links, const TagNames& names);

// The columns of a list row, in ImageListRow order, without the last (file_modified_at).
extern const std::string_view kImageRowColumns;
// Reads the current row into an ImageListRow: the 22 columns of kImageRowColumns, then
// file_modified_at when `with_file_modified_at`. Nothing when a column holds a value of
// another type (NULL in a required column included).
std::optional<ImageListRow> read_image_row(const db::Statement& row, bool with_file_modified_at);

// Runs `sql_for(n)` once per batch of at most kLookupBatch ids, binding the batch as ?1..?n,
// and hands every row to `on_row`. Keeps each statement inside SQLite's parameter limit.
inline constexpr std::size_t kLookupBatch = 500;
Result<void> for_each_id_batch(db::Connection& conn, const std::vector<std::int64_t>& ids,
                               const std::function<std::string(std::size_t)>& sql_for,
                               const std::function<void(db::Statement&)>& on_row);

}  // namespace varnica::services::listing
