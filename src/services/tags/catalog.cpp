/*
 * Lists, suggests, describes, recategorises and counts the tags of one library, answering in JSON.
 * Each request resolves its library, takes a connection from that library's pool and queries the
 * tags table. list_tags and autocomplete_tags first ask viewer_restriction, which for a restricted
 * viewer gathers tag counts from the directories they may see; the ids found there narrow the SQL.
 * Tag names from requests go through normalize_tag_name before they meet the table.
 */
#include "services/tags/catalog.hpp"

#include "services/folder_store/tag_rows.hpp"
#include "services/tags/names.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>

namespace varnica::services::tags {
namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultPerPage = 50;
constexpr std::int64_t kMaxPerPage = 200;
constexpr std::int64_t kDefaultSuggestions = 10;
constexpr std::int64_t kMaxSuggestions = 50;
constexpr std::int64_t kTopTags = 10;

// Only pictures with these ratings count for a family-locked viewer; other restricted viewers are
// counted over kAllRatings.
const std::vector<std::string_view> kFamilyRatings = {"pg", "pg13"};
const std::vector<std::string_view> kAllRatings = {"pg", "pg13", "r", "x", "xxx"};

// An integer column that fits 32 bits; none for any other value.
std::optional<std::int32_t> column_i32(const db::Statement& st, int col) {
  // SQLite lets a column hold a value of another type, so the stored type is checked before the
  // number is read.
  if (st.column_type(col) != SQLITE_INTEGER) return std::nullopt;
  const std::int64_t v = st.get_int64(col);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The tag counts a restricted viewer may see; none for an unrestricted one (no directory
// database is opened then).
AppResult<std::optional<TagCounts>> viewer_restriction(db::Library& library, db::Connection& main_db,
                                                       const Viewer& viewer) {
  const auto visible = VARNICA_TRY(viewer.visible_directories(main_db));
  // No value means unrestricted, while an empty map means the viewer may see no tag at all;
  // callers must tell the two apart.
  if (!visible) return std::optional<TagCounts>{};
  return std::optional<TagCounts>(
      visible_tag_counts(library, main_db, *visible,
                         viewer.family_locked ? kFamilyRatings : kAllRatings));
}

// The ids as decimal literals joined by ",": they come from our own databases, never from
// the request, and their number is not bounded by SQLite's parameter limit this way.
std::string id_list(const TagCounts& counts) {
  // Ids 3 and 8 give "3,8". Callers answer an empty map themselves before they build a list.
  std::string out;
  for (const auto& [id, count] : counts) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// The page and page size after clamping, which are also echoed in the answer, and the row offset
// they lead to.
struct Window {
  std::int64_t page, per_page, offset;
};

Window page_window(std::optional<std::int64_t> page, std::optional<std::int64_t> per_page) {
  Window w{};
  // A missing, zero or negative page becomes 1, and a page size of 500 becomes 200. Page 3 of 50
  // rows starts at offset 100.
  w.page = std::max<std::int64_t>(page.value_or(1), 1);
  w.per_page = std::clamp<std::int64_t>(per_page.value_or(kDefaultPerPage), 1, kMaxPerPage);
  // A page beyond the 64-bit range of offsets reads past every row.
  const std::int64_t max_page = std::numeric_limits<std::int64_t>::max() / w.per_page;
  // The comparison comes before the multiplication because signed overflow would be undefined.
  w.offset = w.page - 1 > max_page ? std::numeric_limits<std::int64_t>::max() : (w.page - 1) * w.per_page;
  return w;
}

// Has the same keys as a full answer of list_tags, so a client reads both alike.
json empty_page(const Window& w) {
  return {{"tags", json::array()}, {"total", 0}, {"page", w.page}, {"per_page", w.per_page}};
}

}  // namespace

TagCounts visible_tag_counts(db::Library& library, db::Connection& main_db,
                             const std::unordered_set<std::int64_t>& directory_ids,
                             const std::vector<std::string_view>& ratings) {
  TagCounts counts;
  std::vector<folder_store::FolderEntry> folders;
  for (const std::int64_t id : directory_ids) {
    const auto storage =
        db::read_folder_storage(main_db, library.directory_dbs.directories_dir(), id);
    // A directory whose storage cannot be read, or that has none recorded, is passed over; the
    // others still count.
    if (storage && *storage) folders.push_back({id, {}, **storage});
  }
  (void)folder_store::count_tag_links(library, main_db, folders, {{}, ratings}, counts);
  // The outcome of count_tag_links is dropped, so callers get whatever counts holds by then and no
  // error.
  return counts;
}

AppResult<std::shared_ptr<db::Library>> resolve_tag_library(const db::LibraryRegistry& libraries,
                                                            const std::optional<std::string>& library_id) {
  // Only a missing id means the primary library; an id the registry does not know is an error, not
  // a fallback.
  if (!library_id) return libraries.primary();
  auto library = libraries.get_library(*library_id);
  if (!library) return AppError::not_found(db::library_not_found_message(*library_id));
  return library;
}

// Builds one WHERE clause and uses it for both the total and the page, so the two agree on the
// filter. A text value's place in params is its placeholder number, so conditions and params must
// grow together.
AppResult<json> list_tags(const db::LibraryRegistry& libraries, const Viewer& viewer, const TagListQuery& query) {
  const auto library = VARNICA_TRY(resolve_tag_library(libraries, query.library_id));
  auto conn = VARNICA_TRY(library->pool->get());
  const auto restriction = VARNICA_TRY(viewer_restriction(*library, *conn, viewer));

  std::vector<std::string> conditions;
  std::vector<std::string> params;
  if (query.q) {
    // Must stay the first parameter, because its condition names ?1 outright.
    params.push_back("%" + normalize_tag_name(*query.q) + "%");
    conditions.push_back("name LIKE ?1");
  }
  if (query.category) {
    if (!is_tag_category(*query.category)) return invalid_category(*query.category);
    params.push_back(*query.category);
    // The size after the push is the number of the new parameter: ?2 when q was given, ?1
    // otherwise.
    conditions.push_back(fmt::format("category = ?{}", params.size()));
  }
  const Window w = page_window(query.page, query.per_page);
  if (restriction) {
    // Comes after the category check, so an invalid category is an error for this viewer too.
    if (restriction->empty()) return empty_page(w);
    // The ids stand in the text itself, which leaves the parameter numbering as it is.
    conditions.push_back("id IN (" + id_list(*restriction) + ")");
  }
  std::string where;
  // The first condition gets WHERE and later ones AND; without conditions the clause stays empty
  // and all tags match.
  for (const auto& c : conditions) where += (where.empty() ? "WHERE " : " AND ") + c;

  const std::string_view sort = query.sort ? std::string_view(*query.sort) : "count";
  // The request only picks among fixed texts and never enters the SQL; an unknown sort falls back
  // to the count order.
  const std::string_view order = sort == "name"     ? "ORDER BY name ASC"
                                 : sort == "newest" ? "ORDER BY created_at DESC"
                                                    : "ORDER BY post_count DESC";

  auto count = VARNICA_TRY(conn->prepare("SELECT COUNT(*) FROM tags " + where));
  for (std::size_t i = 0; i < params.size(); ++i) count.bind(static_cast<int>(i + 1), params[i]);
  // COUNT(*) gives one row even for an empty table, so no row is treated as a database error.
  if (!VARNICA_TRY(count.step())) return AppError(db::no_rows_error());
  const std::int64_t total = count.get_int64(0);

  // Limit and offset follow the filter values: with both q and category they are ?3 and ?4.
  const int limit_index = static_cast<int>(params.size()) + 1;
  auto st = VARNICA_TRY(conn->prepare(fmt::format("SELECT id, name, category, post_count FROM tags {} {} LIMIT ?{} OFFSET ?{}",
                                                  where, order, limit_index, limit_index + 1)));
  for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
  st.bind(limit_index, w.per_page).bind(limit_index + 1, w.offset);
  json tags = json::array();
  while (VARNICA_TRY(st.step())) {
    // A row with a value of the wrong type is left out instead of failing the page. The total
    // still counts it, so a page can be shorter than expected.
    if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT || st.column_type(2) != SQLITE_TEXT)
      continue;
    std::int32_t post_count = 0;
    const std::int64_t id = st.get_int64(0);
    if (restriction) {
      auto it = restriction->find(id);
      // A restricted viewer gets the count over their visible directories instead of the stored
      // one. The SQL has already limited the ids to this map, so the 0 is only a guard.
      post_count = it == restriction->end() ? 0 : clamp_i32(it->second);
    } else {
      auto stored = column_i32(st, 3);
      if (!stored) continue;
      post_count = *stored;
    }
    tags.push_back({{"id", id}, {"name", st.get_text(1)}, {"category", st.get_text(2)}, {"post_count", post_count}});
  }
  return json{{"tags", std::move(tags)}, {"total", total}, {"page", w.page}, {"per_page", w.per_page}};
}

AppResult<json> autocomplete_tags(const db::LibraryRegistry& libraries, const Viewer& viewer, const std::string& q,
                                  std::optional<std::int64_t> limit, const std::optional<std::string>& library_id) {
  if (q.empty()) return AppError::bad_request("Query parameter 'q' is required");
  const auto library = VARNICA_TRY(resolve_tag_library(libraries, library_id));
  auto conn = VARNICA_TRY(library->pool->get());
  const auto restriction = VARNICA_TRY(viewer_restriction(*library, *conn, viewer));
  std::string filter;
  if (restriction) {
    if (restriction->empty()) return json::array();
    // Starts with AND because it is appended to both halves of the query below, each of which has
    // its own WHERE.
    filter = " AND id IN (" + id_list(*restriction) + ")";
  }
  const std::string fragment = normalize_tag_name(q);
  // No limit gives 10 suggestions, 0 gives 1 and 500 gives 50.
  const std::int64_t n = std::clamp<std::int64_t>(limit.value_or(kDefaultSuggestions), 1, kMaxSuggestions);
  // Names that start with the fragment come before names that merely contain it: for "cat",
  // "cat_ears" precedes "black_cat" even with a lower post_count. UNION ALL keeps duplicates, so
  // the second half must exclude the prefix matches or they would appear twice.
  auto st = VARNICA_TRY(conn->prepare(
      "SELECT name, category, post_count FROM ("
      " SELECT name, category, post_count, 0 AS priority FROM tags WHERE name LIKE ?1" + filter +
      " UNION ALL"
      " SELECT name, category, post_count, 1 AS priority FROM tags WHERE name LIKE ?2 AND name NOT LIKE ?1" + filter +
      ") ORDER BY priority, post_count DESC LIMIT ?3"));
  st.bind_all(fragment + "%", "%" + fragment + "%", n);
  json out = json::array();
  while (VARNICA_TRY(st.step())) {
    auto post_count = column_i32(st, 2);
    // Skipped after the LIMIT has been applied, so fewer than n suggestions may come back.
    if (!post_count || st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_TEXT) continue;
    out.push_back({{"name", st.get_text(0)}, {"category", st.get_text(1)}, {"post_count", *post_count}});
  }
  return out;
}

AppResult<json> tag_detail(const db::LibraryRegistry& libraries, const std::optional<std::string>& library_id,
                           std::string_view tag_name) {
  const auto library = VARNICA_TRY(resolve_tag_library(libraries, library_id));
  auto conn = VARNICA_TRY(library->pool->get());
  auto st = VARNICA_TRY(
      conn->prepare("SELECT id, name, category, post_count, created_at FROM tags WHERE name = ?1"));
  st.bind(1, normalize_tag_name(tag_name));
  if (!VARNICA_TRY(st.step())) return AppError::not_found("Tag not found");
  const auto post_count = column_i32(st, 3);
  // The lists skip a row with such a count, but here it is the only row asked for, so the request
  // fails.
  if (!post_count) return AppError::internal("Database error: post_count does not fit a 32-bit integer");
  json created = st.is_null(4) ? json(nullptr) : json(st.get_text(4));
  return json{{"category", st.get_text(2)},
              {"created_at", std::move(created)},
              {"id", st.get_int64(0)},
              {"name", st.get_text(1)},
              {"post_count", *post_count}};
}

AppResult<json> set_tag_category(const db::LibraryRegistry& libraries, const std::optional<std::string>& library_id,
                                 std::string_view tag_name, const std::string& category) {
  if (!is_tag_category(category)) return invalid_category(category);
  const auto library = VARNICA_TRY(resolve_tag_library(libraries, library_id));
  auto conn = VARNICA_TRY(library->pool->get());
  const std::string name = normalize_tag_name(tag_name);
  // SQLite counts the rows an UPDATE matched, even when the value stays the same: setting the
  // current category again succeeds, and 0 means there is no such tag.
  if (VARNICA_TRY(conn->execute("UPDATE tags SET category = ?1 WHERE name = ?2", category, name)) == 0)
    return AppError::not_found("Tag not found");
  return json{{"category", category}, {"name", name}};
}

// The total must be read or the request fails, as it does when a statement cannot be prepared. The
// two breakdowns are more lenient once their rows are being read.
AppResult<json> tag_stats(const db::LibraryRegistry& libraries, const std::optional<std::string>& library_id) {
  const auto library = VARNICA_TRY(resolve_tag_library(libraries, library_id));
  auto conn = VARNICA_TRY(library->pool->get());
  const auto total = VARNICA_TRY(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM tags"));
  if (!total) return AppError(db::no_rows_error());

  json by_category = json::object();
  auto groups = VARNICA_TRY(conn->prepare("SELECT category, COUNT(*) FROM tags GROUP BY category"));
  while (true) {
    auto more = groups.step();
    // A failing step ends the loop just like the last row, so the groups read so far are still
    // returned.
    if (!more || !*more) break;
    // A NULL category forms a group of its own and is skipped here, so the groups may add up to
    // less than the total.
    if (groups.column_type(0) != SQLITE_TEXT || groups.column_type(1) != SQLITE_INTEGER) continue;
    by_category[groups.get_text(0)] = groups.get_int64(1);
  }

  json top = json::array();
  auto st = VARNICA_TRY(conn->prepare("SELECT name, post_count FROM tags ORDER BY post_count DESC LIMIT ?1"));
  st.bind(1, kTopTags);
  while (true) {
    auto more = st.step();
    if (!more || !*more) break;
    const auto count = column_i32(st, 1);
    // A skipped row is not replaced by the next tag, because the LIMIT was applied before this
    // check.
    if (!count || st.column_type(0) != SQLITE_TEXT) continue;
    top.push_back({{"count", *count}, {"name", st.get_text(0)}});
  }
  return json{{"by_category", std::move(by_category)}, {"top_tags", std::move(top)}, {"total", *total}};
}

}  // namespace varnica::services::tags
