// The filters of an image list request and their SQL: the normalised query, the splitting of
// tag and rating lists, the page window, the condition list (texts with numbered bound
// parameters), and the one builder of the list's filters that a directory database's query
// and the main database's query both use. Pure functions and plain values, callable from any
// thread.
#pragma once
#include "db/sqlite.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnica::services::listing {

// The query of GET /api/images after the handler's work.
struct ImageListQuery {
  std::vector<std::string> tags;
  std::vector<std::string> exclude_tags;
  std::vector<std::string> ratings;  // only "pg", "pg13", "r", "x", "xxx"
  bool favorites_only = false;
  bool exclude_favorites = false;
  std::optional<std::int32_t> min_age;
  std::optional<std::int32_t> max_age;
  std::optional<std::int32_t> min_duration;
  std::optional<std::int32_t> max_duration;
  std::optional<std::int32_t> min_width;  // read and carried, but filters nothing
  std::optional<std::int32_t> min_height;
  std::optional<std::string> orientation;
  std::optional<std::string> timeframe;
  std::optional<bool> has_faces;
  std::optional<std::string> import_source;
  std::optional<std::string> filename;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> library_id;
  std::string sort = "newest";
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  std::int64_t offset = 0;  // (page - 1) * per_page, held at INT64_MAX when it overflows
};

// Splits at ","; each piece trimmed of Unicode white space, lower-cased in full, blanks
// turned into "_"; empty pieces dropped. " Blue Sky, ,CAT" gives blue_sky and cat.
std::vector<std::string> split_tag_list(std::string_view text);
// Splits at ","; keeps the pieces that are exactly a rating name, drops the rest.
std::vector<std::string> split_rating_list(std::string_view text);

struct PageWindow {
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  std::int64_t offset = 0;
};
// page below 1 becomes 1, per_page is held to 1..max_per_page, offset saturates at INT64_MAX.
PageWindow page_window(std::optional<std::int64_t> page, std::optional<std::int64_t> per_page,
                       std::int64_t max_per_page);
// a + b for non-negative values, held at INT64_MAX.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// Every image with at least one file that is neither missing nor discarded.
inline constexpr std::string_view kLiveImageCondition =
    "i.id IN (SELECT image_id FROM image_files WHERE file_status != 'missing' AND "
    "curation_discarded_at IS NULL)";

// kLiveImageCondition over the file rows `rows` admits (FileRowScope::rows), as one set of
// ids, which a count reads quickest; and the same test written per image, so a sorted page
// can walk an index of its sort key and stop after its rows instead of sorting every live
// image.
std::string live_image_set(std::string_view rows);
std::string live_image_exists(std::string_view rows);

using SqlParam = std::variant<std::int64_t, std::string>;

// Condition texts joined by " AND " behind "WHERE ", with their bound parameters numbered
// by position (?1, ?2, ...).
class SqlConditions {
 public:
  void add(std::string condition) { conditions_.push_back(std::move(condition)); }
  // Appends a parameter and gives its reference ("?3").
  std::string param(SqlParam value);
  // "WHERE a AND b"; "" when there is no condition.
  std::string where_clause() const;
  // Binds every parameter, then `extra` after them.
  void bind(db::Statement& statement, const std::vector<SqlParam>& extra = {}) const;
  std::size_t param_count() const { return params_.size(); }
  // The where clause and every parameter with its type: equal texts bind equal queries.
  std::string cache_key() const;

 private:
  std::vector<std::string> conditions_;
  std::vector<SqlParam> params_;
};

// "(i.rating IN ('pg','x') OR i.rating IS NULL)"; the names must come from split_rating_list.
std::string rating_condition(const std::vector<std::string>& ratings);

// The ids of the query's tag names and excluded tag names in a library's main database.
struct ResolvedTags {
  std::map<std::string, std::int64_t> tags;
  std::map<std::string, std::int64_t> exclude_tags;
};

// The media kinds a watched directory shows.
struct MediaKinds {
  bool images = true;
  bool videos = true;
};

// The file rows of the database a query reads, as the filters that test file rows see them.
struct FileRowScope {
  // What a file row shows; a directory database's rows show its directory's switches.
  MediaKinds kinds;
  // The main database, whose file rows name their directory: the kinds of each directory
  // that does not show both; its file rows show those instead of `kinds`.
  std::map<std::int64_t, MediaKinds> directory_kinds;
  // " AND ..." over image_files columns (integers only): the file rows that count at all.
  std::string rows;
};

// Every filter of the list as conditions over `images i`, the same for a directory database
// and the main database: a live file (first, exactly kLiveImageCondition when `files.rows` is
// empty), a file of a kind its directory shows, favourites, ratings, detected ages, faces,
// the time frame (compared as instants in UTC), a file whose path holds the file name, the
// tags and excluded tags, the smaller side, orientation, duration and import source. Each file
// row test reads only the rows `files.rows` admits, so a file of a hidden directory cannot
// admit an image. Nothing when no image can pass: a tag of `query.tags` that does not exist.
std::optional<SqlConditions> image_filter_conditions(const ImageListQuery& query,
                                                     const FileRowScope& files,
                                                     const ResolvedTags& tags,
                                                     std::chrono::system_clock::time_point now);

// The UTC text "YYYY-MM-DD HH:MM:SS" of a time frame's cut-off: local midnight of today for
// "today", now minus 7, 30 or 365 days for "week", "month", "year"; none for other texts.
std::optional<std::string> timeframe_cutoff_utc(std::string_view timeframe,
                                                std::chrono::system_clock::time_point now);

// "?1,?2,...,?n" with `separator` between references.
std::string numbered_placeholders(std::size_t n, std::string_view separator = ",");

}  // namespace varnica::services::listing
