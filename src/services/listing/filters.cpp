/*
 * Turns the text of a list request into normalised values, and those into SQL conditions over
 * `images i`. The split functions and page_window bring raw input into shape;
 * image_filter_conditions then collects condition texts in a SqlConditions, whose param() stores a
 * value and hands back the numbered reference to write into the text. The caller puts
 * where_clause() into its statement and calls bind() on the same object, since the numbers in the
 * text are positions in that object's parameter list. Tag names must already be resolved to ids.
 */
#include "services/listing/filters.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <ctime>
#include <limits>

namespace varnica::services::listing {
namespace {

// rating_condition writes these names between SQL quotes without escaping, so a name added here
// must not contain a quote.
constexpr std::string_view kRatingNames[] = {"pg", "pg13", "r", "x", "xxx"};

// The pieces are views into `text`, which must outlive them. Empty pieces are kept for the callers
// to drop: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    pieces.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

std::string utc_text(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::vector<std::string> split_tag_list(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view piece : split_commas(text)) {
    std::string name = unicode_lower(trim_unicode_space(piece));
    // Runs after the trimming, so blanks at the ends are gone and only inner ones become "_"; the
    // other way round " cat" would turn into "_cat".
    for (char& c : name) {
      if (c == ' ') c = '_';
    }
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> split_rating_list(std::string_view text) {
  std::vector<std::string> names;
  for (std::string_view piece : split_commas(text)) {
    // The match is exact, so " pg" and "PG" are dropped. When nothing is left the result is empty,
    // which image_filter_conditions takes as no rating filter.
    for (std::string_view rating : kRatingNames) {
      if (piece == rating) names.emplace_back(rating);
    }
  }
  return names;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Compares before adding because signed overflow is undefined. With a negative `b` the
  // subtraction itself would overflow.
  return a > kMax - b ? kMax : a + b;
}

PageWindow page_window(std::optional<std::int64_t> page, std::optional<std::int64_t> per_page,
                       std::int64_t max_per_page) {
  PageWindow w;
  w.page = std::max<std::int64_t>(page.value_or(1), 1);
  // `max_per_page` must be at least 1, as std::clamp needs ordered bounds. The lower bound of 1
  // also keeps the division below from dividing by zero.
  w.per_page = std::clamp<std::int64_t>(per_page.value_or(50), 1, max_per_page);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Page 3 with 50 per page gives offset 100. The division tests whether the product would fit
  // without computing it.
  w.offset = (w.page - 1) > kMax / w.per_page ? kMax : (w.page - 1) * w.per_page;
  return w;
}

std::string SqlConditions::param(SqlParam value) {
  params_.push_back(std::move(value));
  // The size is taken after the append, so the first parameter is ?1, as SQLite counts them.
  return "?" + std::to_string(params_.size());
}

std::string SqlConditions::where_clause() const {
  std::string out;
  // Conditions are joined without brackets of their own, so a text that contains OR must bring its
  // own or the AND would bind tighter.
  for (const std::string& c : conditions_) {
    out += out.empty() ? "WHERE " : " AND ";
    out += c;
  }
  return out;
}

std::string SqlConditions::cache_key() const {
  std::string out = where_clause();
  for (const SqlParam& p : params_) {
    // The type letter keeps the integer 5 ("i5") apart from the text "5" ("t1:5"), and the length
    // keeps a text with line breaks in it from reading like several parameters.
    if (const auto* i = std::get_if<std::int64_t>(&p)) {
      out += "\ni" + std::to_string(*i);
    } else {
      const std::string& t = std::get<std::string>(p);
      out += "\nt" + std::to_string(t.size()) + ":" + t;
    }
  }
  return out;
}

void SqlConditions::bind(db::Statement& statement, const std::vector<SqlParam>& extra) const {
  int index = 0;
  auto bind_one = [&](const SqlParam& p) {
    // Raised before use because SQLite's indexes start at 1. `extra` goes on from there: after
    // three own parameters its first value is ?4, so the statement must refer to it as
    // param_count() + 1.
    ++index;
    std::visit([&](const auto& v) { statement.bind(index, v); }, p);
  };
  for (const SqlParam& p : params_) bind_one(p);
  for (const SqlParam& p : extra) bind_one(p);
}

std::string rating_condition(const std::vector<std::string>& ratings) {
  std::string list;
  // An empty list would leave only the unrated images, so callers add this condition only when
  // there are ratings.
  for (const std::string& r : ratings) {
    if (!list.empty()) list += ',';
    list += "'" + r + "'";
  }
  return "(i.rating IN (" + list + ") OR i.rating IS NULL)";
}

std::optional<std::string> timeframe_cutoff_utc(std::string_view timeframe,
                                                std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (timeframe == "today") {
    std::tm local{};
    localtime_r(&t, &local);
    // mktime reads the fields as local time: at 15:30 in a zone two hours ahead of UTC, the result
    // is 22:00:00 of the previous UTC day.
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;  // let the zone's rules decide for midnight
    return utc_text(std::mktime(&local));
  }
  // Zero marks an unknown text, for which the caller adds no time condition. The spans are fixed
  // seconds, such as 7 * 86400 = 604800, not calendar months or years.
  std::int64_t span = 0;
  if (timeframe == "week") span = 604800;
  if (timeframe == "month") span = 2592000;
  if (timeframe == "year") span = 31536000;
  if (span == 0) return std::nullopt;
  return utc_text(t - static_cast<std::time_t>(span));
}

namespace {

constexpr std::string_view kImageExtensions = "'png','jpg','jpeg','gif','webp','bmp'";
constexpr std::string_view kVideoExtensions = "'webm','mp4','mov','avi','mkv'";

// The test of one file row's extension against the kinds shown.
std::string kind_test(MediaKinds kinds) {
  // With both kinds on, the extension is not looked at, so files in neither list pass too.
  // file_kind_test relies on the exact text "1" to leave the condition out.
  if (kinds.images && kinds.videos) return "1";
  if (!kinds.images && !kinds.videos) return "0";
  return "file_extension IN (" + std::string(kinds.images ? kImageExtensions : kVideoExtensions) +
         ")";
}

// The test of a file row's kind, or none when every row of the scope shows every kind.
std::optional<std::string> file_kind_test(const FileRowScope& files) {
  const std::string plain = kind_test(files.kinds);
  if (files.directory_kinds.empty()) {
    if (plain == "1") return std::nullopt;
    return plain;
  }
  // Directories grouped by what they show, so the text stays one clause per kind.
  std::map<std::string, std::string> lists;
  for (const auto& [id, kinds] : files.directory_kinds) {
    // Keyed by the test's text: directories 4 and 7 showing images only and 9 showing nothing give
    // "4,7" under the image test and "9" under "0".
    std::string& list = lists[kind_test(kinds)];
    if (!list.empty()) list += ',';
    list += std::to_string(id);
  }
  std::string all;
  for (const auto& [test, list] : lists) all += (all.empty() ? "" : ",") + list;
  // NULL needs its own test, because NULL NOT IN (...) is NULL and would drop the rows without a
  // directory. Directories in no list fall under `plain`.
  std::string out =
      "((watch_directory_id IS NULL OR watch_directory_id NOT IN (" + all + ")) AND " + plain + ")";
  for (const auto& [test, list] : lists)
    out += " OR (watch_directory_id IN (" + list + ") AND " + test + ")";
  // The outer brackets let the caller append " AND ..." to the whole test.
  return "(" + out + ")";
}

}  // namespace

std::optional<SqlConditions> image_filter_conditions(const ImageListQuery& q,
                                                     const FileRowScope& files,
                                                     const ResolvedTags& tags,
                                                     std::chrono::system_clock::time_point now) {
  SqlConditions c;
  // The live-file test and the scope are one subquery, so a live file outside the scope
  // cannot admit an image whose files inside it are all gone.
  c.add(live_image_set(files.rows));
  if (const auto kinds = file_kind_test(files))
    c.add("i.id IN (SELECT image_id FROM image_files WHERE " + *kinds + files.rows + ")");
  if (q.favorites_only) {
    c.add("i.is_favorite = 1");
  } else if (q.exclude_favorites) {
    c.add("i.is_favorite = 0");
  }
  if (!q.ratings.empty()) c.add(rating_condition(q.ratings));
  // Tests whether two ranges overlap, hence the crossed columns: detected ages 8 to 40 pass a
  // request for 30 to 50, since 40 >= 30 and 8 <= 50. An image without detected ages fails either
  // comparison.
  if (q.min_age) c.add("i.max_detected_age >= " + c.param(std::int64_t{*q.min_age}));
  if (q.max_age) c.add("i.min_detected_age <= " + c.param(std::int64_t{*q.max_age}));
  if (q.has_faces)
    c.add(*q.has_faces ? "i.num_faces > 0" : "(i.num_faces = 0 OR i.num_faces IS NULL)");
  if (q.timeframe) {
    // Stored times are RFC 3339 or SQLite's UTC text; datetime() brings both sides to one form.
    if (auto cutoff = timeframe_cutoff_utc(*q.timeframe, now))
      c.add("datetime(i.created_at) >= datetime(" + c.param(std::move(*cutoff)) + ")");
  }
  if (q.filename) {
    // The text may stand anywhere in the path, folder names included.
    c.add("i.id IN (SELECT image_id FROM image_files WHERE original_path LIKE " +
          c.param("%" + *q.filename + "%") + files.rows + ")");
  }
  // One subquery per tag, so an image must carry all of them; a single IN over the ids would
  // accept any one.
  for (const std::string& name : q.tags) {
    const auto it = tags.tags.find(name);
    // No image carries a tag that does not exist.
    if (it == tags.tags.end()) return std::nullopt;
    c.add("i.id IN (SELECT image_id FROM image_tags WHERE tag_id = " + c.param(it->second) + ")");
  }
  for (const std::string& name : q.exclude_tags) {
    const auto it = tags.exclude_tags.find(name);
    // An excluded tag that does not exist rules out no image, so it is skipped, unlike a missing
    // wanted tag above.
    if (it == tags.exclude_tags.end()) continue;
    c.add("i.id NOT IN (SELECT image_id FROM image_tags WHERE tag_id = " + c.param(it->second) +
          ")");
  }
  // With two arguments MIN is SQLite's scalar function: 1920x1080 and 1080x1920 both pass a
  // minimum of 1080.
  if (q.min_height) c.add("MIN(i.width, i.height) >= " + c.param(std::int64_t{*q.min_height}));
  if (q.orientation == "landscape") c.add("i.width > i.height");
  if (q.orientation == "portrait") c.add("i.height > i.width");
  if (q.orientation == "square") c.add("i.width = i.height");
  if (q.min_duration) c.add("i.duration >= " + c.param(std::int64_t{*q.min_duration}));
  if (q.max_duration) c.add("i.duration <= " + c.param(std::int64_t{*q.max_duration}));
  if (q.import_source) {
    // The reserved text asks for images without a source, which needs IS NULL because "= NULL" is
    // never true.
    if (*q.import_source == "__unfiled__") {
      c.add("i.import_source IS NULL");
    } else {
      c.add("i.import_source = " + c.param(*q.import_source));
    }
  }
  return c;
}

std::string live_image_set(std::string_view rows) {
  // Inserts `rows` before the constant's last character, so kLiveImageCondition must keep ending
  // in the bracket that closes its subquery.
  return std::string(kLiveImageCondition).insert(kLiveImageCondition.size() - 1, rows);
}

// Must admit the same images as live_image_set, so a change to the live test belongs in both.
// Unqualified columns in `rows` resolve to `f`, the innermost table.
std::string live_image_exists(std::string_view rows) {
  return "EXISTS (SELECT 1 FROM image_files f WHERE f.image_id = i.id AND f.file_status != "
         "'missing' AND f.curation_discarded_at IS NULL" +
         std::string(rows) + ")";
}

// Numbering starts at ?1, so these values must be the first ones bound in their statement. Zero
// gives an empty text.
std::string numbered_placeholders(std::size_t n, std::string_view separator) {
  std::string out;
  for (std::size_t k = 1; k <= n; ++k) {
    if (k > 1) out += separator;
    out += "?" + std::to_string(k);
  }
  return out;
}

}  // namespace varnica::services::listing
