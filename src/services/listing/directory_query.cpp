#include "services/listing/directory_query.hpp"

#include "db/pool.hpp"
#include "db/read_snapshot.hpp"
#include "db/write_generation.hpp"
#include "services/listing/sort.hpp"

#include <sqlite3.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace varnica::services::listing {

const std::string_view kImageRowColumns =
    "i.id, i.filename, i.original_filename, i.file_hash, i.width, i.height, i.file_size, "
    "i.duration, i.rating, i.is_favorite, i.prompt, i.negative_prompt, i.model_name, i.sampler, "
    "i.seed, i.steps, i.cfg_scale, i.num_faces, i.min_detected_age, i.max_detected_age, "
    "i.created_at, i.import_source";

namespace {

// Typed column reads that remember whether any column held the wrong type.
struct ColumnReader {
  const db::Statement& st;
  bool ok = true;

  bool is_null(int c) const { return st.column_type(c) == SQLITE_NULL; }
  std::optional<std::string> opt_text(int c) {
    if (is_null(c)) return std::nullopt;
    if (st.column_type(c) != SQLITE_TEXT) return fail<std::string>();
    return st.get_text(c);
  }
  std::string text(int c) {
    if (is_null(c)) ok = false;
    return opt_text(c).value_or(std::string());
  }
  std::optional<std::int64_t> opt_i64(int c) {
    if (is_null(c)) return std::nullopt;
    if (st.column_type(c) != SQLITE_INTEGER) return fail<std::int64_t>();
    return st.get_int64(c);
  }
  std::optional<std::int32_t> opt_i32(int c) {
    const auto v = opt_i64(c);
    if (!v) return std::nullopt;
    if (*v < std::numeric_limits<std::int32_t>::min() ||
        *v > std::numeric_limits<std::int32_t>::max())
      return fail<std::int32_t>();
    return static_cast<std::int32_t>(*v);
  }
  std::optional<double> opt_f64(int c) {
    if (is_null(c)) return std::nullopt;
    const int t = st.column_type(c);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return fail<double>();
    return st.get_double(c);
  }
  std::optional<bool> opt_bool(int c) {
    const auto v = opt_i64(c);
    if (!v) return std::nullopt;
    return *v != 0;
  }
  template <class T>
  std::optional<T> fail() {
    ok = false;
    return std::nullopt;
  }
};

}  // namespace

std::optional<ImageListRow> read_image_row(const db::Statement& st, bool with_file_modified_at) {
  ColumnReader c{st};
  ImageListRow r;
  const auto id = c.opt_i64(0);
  if (!id) return std::nullopt;
  r.id = *id;
  r.filename = c.text(1);
  r.original_filename = c.opt_text(2);
  r.file_hash = c.text(3);
  r.width = c.opt_i32(4);
  r.height = c.opt_i32(5);
  r.file_size = c.opt_i64(6);
  r.duration = c.opt_f64(7);
  r.rating = c.opt_text(8);
  r.is_favorite = c.opt_bool(9);
  r.prompt = c.opt_text(10);
  r.negative_prompt = c.opt_text(11);
  r.model_name = c.opt_text(12);
  r.sampler = c.opt_text(13);
  r.seed = c.opt_text(14);
  r.steps = c.opt_i32(15);
  r.cfg_scale = c.opt_f64(16);
  r.num_faces = c.opt_i32(17);
  r.min_detected_age = c.opt_i32(18);
  r.max_detected_age = c.opt_i32(19);
  r.created_at = c.opt_text(20);
  r.import_source = c.opt_text(21);
  if (with_file_modified_at) r.file_modified_at = c.opt_text(22);
  if (!c.ok) return std::nullopt;
  return r;
}

Result<void> for_each_id_batch(db::Connection& conn, const std::vector<std::int64_t>& ids,
                               const std::function<std::string(std::size_t)>& sql_for,
                               const std::function<void(db::Statement&)>& on_row) {
  for (std::size_t start = 0; start < ids.size(); start += kLookupBatch) {
    const std::size_t n = std::min(kLookupBatch, ids.size() - start);
    auto st = VARNICA_TRY(conn.prepare_cached(sql_for(n)));
    for (std::size_t k = 0; k < n; ++k) st.bind(static_cast<int>(k + 1), ids[start + k]);
    while (true) {
      auto row = st.step();
      if (!row || !*row) break;  // a failing step ends the rows read so far
      on_row(st);
    }
  }
  return ok();
}

AppResult<std::map<std::string, std::int64_t>> resolve_tag_ids(
    db::Connection& main_db, const std::vector<std::string>& names) {
  std::map<std::string, std::int64_t> ids;
  if (names.empty()) return ids;
  auto st = VARNICA_TRY(main_db.prepare_cached("SELECT id, name FROM tags WHERE name IN (" +
                                               numbered_placeholders(names.size(), ", ") + ")"));
  for (std::size_t k = 0; k < names.size(); ++k) st.bind(static_cast<int>(k + 1), names[k]);
  while (true) {
    auto row = st.step();
    if (!row) return AppError(row.error());
    if (!*row) break;
    if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT) continue;
    ids[st.get_text(1)] = st.get_int64(0);
  }
  return ids;
}

AppResult<FileLocations> load_file_locations(db::Connection& directory_db,
                                             const std::vector<std::int64_t>& image_ids) {
  FileLocations locations;
  VARNICA_TRY_VOID(for_each_id_batch(
      directory_db, image_ids,
      [](std::size_t n) {
        return "SELECT image_id, original_path, file_status FROM image_files WHERE image_id IN (" +
               numbered_placeholders(n) + ")";
      },
      [&](db::Statement& st) {
        if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT ||
            st.column_type(2) != SQLITE_TEXT)
          return;
        locations.try_emplace(st.get_int64(0), FileLocation{st.get_text(1), st.get_text(2)});
      }));
  return locations;
}

AppResult<TagLinks> load_tag_links(db::Connection& directory_db,
                                   const std::vector<std::int64_t>& image_ids) {
  TagLinks links;
  VARNICA_TRY_VOID(for_each_id_batch(
      directory_db, image_ids,
      [](std::size_t n) {
        return "SELECT image_id, tag_id FROM image_tags WHERE image_id IN (" +
               numbered_placeholders(n) + ")";
      },
      [&](db::Statement& st) {
        if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_INTEGER) return;
        links.emplace_back(st.get_int64(0), st.get_int64(1));
      }));
  return links;
}

AppResult<TagNames> load_tag_names(db::Connection& main_db, const std::set<std::int64_t>& tag_ids) {
  TagNames tags;
  if (tag_ids.empty()) return tags;
  VARNICA_TRY_VOID(for_each_id_batch(
      main_db, std::vector<std::int64_t>(tag_ids.begin(), tag_ids.end()),
      [](std::size_t n) {
        return "SELECT id, name, category FROM tags WHERE id IN (" + numbered_placeholders(n) + ")";
      },
      [&](db::Statement& st) {
        if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT ||
            st.column_type(2) != SQLITE_TEXT)
          return;
        tags[st.get_int64(0)] = {st.get_text(2), st.get_text(1)};
      }));
  return tags;
}

TagLabels tag_labels(const TagLinks& links, const TagNames& names) {
  TagLabels labels;
  for (const auto& [image_id, tag_id] : links) {
    const auto it = names.find(tag_id);
    if (it != names.end())
      labels[image_id].push_back(tag_label(it->second.first, it->second.second));
  }
  return labels;
}

AppResult<TagLabels> load_tag_labels(db::Connection& directory_db, db::Connection& main_db,
                                     const std::vector<std::int64_t>& image_ids) {
  const TagLinks links = VARNICA_TRY(load_tag_links(directory_db, image_ids));
  std::set<std::int64_t> tag_ids;
  for (const auto& link : links) tag_ids.insert(link.second);
  if (tag_ids.empty()) return TagLabels{};
  return tag_labels(links, VARNICA_TRY(load_tag_names(main_db, tag_ids)));
}

AppResult<ResolvedTags> resolve_query_tags(db::Connection& main_db, const ImageListQuery& q) {
  ResolvedTags resolved;
  if (!q.tags.empty()) resolved.tags = VARNICA_TRY(resolve_tag_ids(main_db, q.tags));
  if (!q.exclude_tags.empty())
    resolved.exclude_tags = VARNICA_TRY(resolve_tag_ids(main_db, q.exclude_tags));
  return resolved;
}

namespace {

// The conditions of one directory's query; none when the answer is empty without any SQL
// (neither images nor videos shown, or a tag that does not exist).
AppResult<std::optional<SqlConditions>> directory_conditions(
    const DirectoryQuery& d, const ImageListQuery& q, const AppResult<ResolvedTags>& resolved,
    std::chrono::system_clock::time_point now) {
  if (!d.show_images && !d.show_videos) return std::optional<SqlConditions>();
  if (!resolved) return resolved.error();
  return image_filter_conditions(q, FileRowScope{{d.show_images, d.show_videos}, {}, {}}, *resolved,
                                 now);
}

AppResult<std::int64_t> count_rows(db::Connection& conn, const SqlConditions& c) {
  auto count =
      VARNICA_TRY(conn.prepare_cached("SELECT COUNT(*) FROM images i " + c.where_clause()));
  c.bind(count);
  if (!VARNICA_TRY(count.step())) return AppError(db::no_rows_error());
  return count.get_int64(0);
}

// The page's rows in the order of `sort` (none: in any order), `select` being the result
// columns; every row is handed to `on_row`. Gives whether the rows ran to their end (rather
// than a failing step).
template <class OnRow>
Result<bool> run_page_query(db::Connection& conn, const SqlConditions& c,
                            std::string_view file_rows, std::optional<std::string_view> sort,
                            std::int64_t limit, std::int64_t offset, std::string_view select,
                            int& damage_code, OnRow&& on_row) {
  const std::string where = c.where_clause();
  // The count, and rows in any order or one no index holds, are quicker with the live-file
  // test as one list; a page that walks the index of its order with it per image.
  const std::string live_first = "WHERE " + live_image_set(file_rows);
  const std::string page_where =
      sort && is_indexed_order(*sort) && where.rfind(live_first, 0) == 0
          ? "WHERE " + live_image_exists(file_rows) + where.substr(live_first.size())
          : where;
  const std::string order = sort ? " " + std::string(order_by_clause(*sort)) : "";
  const std::string limit_ref = "?" + std::to_string(c.param_count() + 1);
  const std::string offset_ref = "?" + std::to_string(c.param_count() + 2);
  auto st = VARNICA_TRY(conn.prepare_cached("SELECT " + std::string(select) + " FROM images i " +
                                            page_where + order + " LIMIT " + limit_ref +
                                            " OFFSET " + offset_ref));
  c.bind(st, {limit, offset});
  while (true) {
    auto row = st.step();
    if (!row) {  // a failing step ends the rows read so far
      if (db::is_damage(row.error())) damage_code = row.error().code;
      return false;
    }
    if (!*row) return true;
    on_row(st);
  }
}

// The result columns of the keys query: the id, whether read_image_row would read the row
// (the same type tests, made by SQLite without loading the texts), then the sort columns.
// `main_rows`: a main-database row, whose rating and favourite flag are never NULL, and one
// that says otherwise is as unreadable as one with a wrong type.
std::string key_columns(bool main_rows) {
  std::string readable;
  auto add = [&](std::string test) {
    readable += readable.empty() ? "(" : " AND ";
    readable += test;
  };
  auto typed = [](std::string_view column, std::string_view types) {
    return "typeof(i." + std::string(column) + ") IN (" + std::string(types) + ")";
  };
  auto int32 = [](std::string_view column) {
    const std::string c = "i." + std::string(column);
    return "(typeof(" + c + ") = 'null' OR (typeof(" + c + ") = 'integer' AND " + c +
           " BETWEEN -2147483648 AND 2147483647))";
  };
  add(typed("id", "'integer'"));
  for (const char* c : {"filename", "file_hash"}) add(typed(c, "'text'"));
  for (const char* c : {"original_filename", "prompt", "negative_prompt", "model_name", "sampler",
                        "seed", "created_at", "import_source", "file_modified_at"})
    add(typed(c, "'text','null'"));
  add(typed("rating", main_rows ? "'text'" : "'text','null'"));
  add(typed("is_favorite", main_rows ? "'integer'" : "'integer','null'"));
  for (const char* c :
       {"width", "height", "steps", "num_faces", "min_detected_age", "max_detected_age"})
    add(int32(c));
  add(typed("file_size", "'integer','null'"));
  for (const char* c : {"duration", "cfg_scale"}) add(typed(c, "'integer','real','null'"));
  return "i.id, " + readable +
         "), i.file_modified_at, i.created_at, i.original_filename, i.import_source, "
         "i.file_size, i.width, i.height, i.duration";
}

// The sort key of a row of the keys query; none for a row read_image_row would skip.
std::optional<SortKey> read_key_row(const db::Statement& st, std::string_view sort) {
  if (st.get_int64(1) == 0) return std::nullopt;
  ImageListRow r;
  r.id = st.get_int64(0);
  r.file_modified_at = st.get_opt_text(2);
  r.created_at = st.get_opt_text(3);
  r.original_filename = st.get_opt_text(4);
  r.import_source = st.get_opt_text(5);
  r.file_size = st.get_opt_int64(6);
  if (const auto w = st.get_opt_int64(7)) r.width = static_cast<std::int32_t>(*w);
  if (const auto h = st.get_opt_int64(8)) r.height = static_cast<std::int32_t>(*h);
  r.duration = st.get_opt_double(9);
  return sort_key_of(r, sort);
}

// Sort keys of recent merged-path queries, per database file and query text. An entry is
// used only while its file's write counter reads as it did before the entry was computed;
// the least recently used entries go once the cache holds more than kCacheKeys keys or
// kCacheEntries entries. Hits take the lock shared: every directory of a request looks its
// entry up at once.
class KeyCache {
 public:
  std::shared_ptr<const DirectoryKeys> find(const std::string& key, std::uint64_t generation) {
    {
      std::shared_lock lock(mu_);
      const auto it = entries_.find(key);
      if (it == entries_.end()) return nullptr;
      if (it->second.generation == generation) {
        it->second.used.store(clock_.fetch_add(1) + 1, std::memory_order_relaxed);
        return it->second.keys;
      }
    }
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it != entries_.end() && it->second.generation != generation) drop(it);
    return nullptr;
  }
  void store(const std::string& key, std::uint64_t generation,
             std::shared_ptr<const DirectoryKeys> keys) {
    if (keys->keys.size() > kCacheKeys) return;
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(key); it != entries_.end()) drop(it);
    held_ += keys->keys.size();
    entries_.try_emplace(key, generation, clock_.fetch_add(1) + 1, std::move(keys));
    while (held_ > kCacheKeys || entries_.size() > kCacheEntries) {
      auto oldest = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.used.load(std::memory_order_relaxed) <
            oldest->second.used.load(std::memory_order_relaxed))
          oldest = it;
      drop(oldest);
    }
  }

 private:
  static constexpr std::size_t kCacheKeys = 400'000;
  static constexpr std::size_t kCacheEntries = 4'096;
  struct Entry {
    Entry(std::uint64_t g, std::uint64_t u, std::shared_ptr<const DirectoryKeys> k)
        : generation(g), used(u), keys(std::move(k)) {}
    const std::uint64_t generation;
    std::atomic<std::uint64_t> used;  // written under the shared lock
    const std::shared_ptr<const DirectoryKeys> keys;
  };
  void drop(std::map<std::string, Entry>::iterator it) {
    held_ -= it->second.keys->keys.size();
    entries_.erase(it);
  }
  std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
  std::size_t held_ = 0;  // guarded by mu_, exclusive
  std::atomic<std::uint64_t> clock_{0};
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

}  // namespace

namespace {

// The most rows of one database that a random order keeps whole, to draw its pages from.
constexpr std::int64_t kRandomSetRows = 250'000;

// The number of rows that pass `c`. It does not depend on the sort or the page, so it is kept
// on its own, under `count_key`.
AppResult<std::int64_t> cached_count(db::Connection& conn, const SqlConditions& c,
                                     const std::string& count_key, std::uint64_t generation) {
  if (auto counted = key_cache().find(count_key, generation)) return counted->total;
  auto entry = std::make_shared<DirectoryKeys>();
  entry->total = VARNICA_TRY(count_rows(conn, c));
  const std::int64_t total = entry->total;
  key_cache().store(count_key, generation, std::move(entry));
  return total;
}

// Reads the keys of the first `limit` rows that pass `c` in the order of `order_sort` (none:
// in any order), each key as `key_sort` reads it, and their count (the cached one of
// `count_key` when it holds).
AppResult<std::shared_ptr<DirectoryKeys>> read_keys(db::Connection& conn, const SqlConditions& c,
                                                    std::string_view file_rows,
                                                    std::optional<std::string_view> order_sort,
                                                    std::string_view key_sort, std::int64_t limit,
                                                    bool main_rows, const std::string& count_key,
                                                    std::uint64_t generation) {
  auto keys = std::make_shared<DirectoryKeys>();
  static const std::string directory_select = key_columns(false);
  static const std::string main_select = key_columns(true);
  std::int64_t rows = 0;
  const bool to_the_end = VARNICA_TRY(run_page_query(
      conn, c, file_rows, order_sort, limit, 0, main_rows ? main_select : directory_select,
      keys->damage_code, [&](const db::Statement& st) {
        ++rows;
        if (auto k = read_key_row(st, key_sort)) keys->keys.push_back(std::move(*k));
      }));
  keys->rows = rows;
  keys->complete = to_the_end && rows < limit;
  if (keys->complete) {
    // Every matching row was read (the page's test per image is the count's test), so they
    // are the count.
    keys->total = rows;
  } else {
    keys->total = VARNICA_TRY(cached_count(conn, c, count_key, generation));
  }
  return keys;
}

// The keys of `limit` rows drawn at random, anew on every call, as ORDER BY RANDOM() LIMIT
// gives them: by that statement the first time, and from the second time on, where there are
// at most kRandomSetRows, from every matching row, read once and kept while the database sees
// no write (reading every row costs a few times that statement, worth it for a query asked
// again).
AppResult<std::shared_ptr<const DirectoryKeys>> random_keys(
    db::Connection& conn, const SqlConditions& c, std::string_view file_rows, std::int64_t limit,
    bool main_rows, const std::string& count_key, std::uint64_t generation) {
  constexpr std::string_view kRandom = "random";
  const std::string every_key = count_key + "\nevery row";
  std::shared_ptr<const DirectoryKeys> every = key_cache().find(every_key, generation);
  if (!every || !every->complete) {
    if (!every || VARNICA_TRY(cached_count(conn, c, count_key, generation)) > kRandomSetRows) {
      // An entry without rows marks the query as asked once.
      if (!every) key_cache().store(every_key, generation, std::make_shared<DirectoryKeys>());
      return VARNICA_TRY(
          read_keys(conn, c, file_rows, kRandom, kRandom, limit, main_rows, count_key, generation));
    }
    auto read = VARNICA_TRY(read_keys(conn, c, file_rows, std::nullopt, kRandom,
                                      std::numeric_limits<std::int64_t>::max(), main_rows,
                                      count_key, generation));
    if (read->damage_code == 0) key_cache().store(every_key, generation, read);
    every = std::move(read);
  }
  auto drawn = std::make_shared<DirectoryKeys>();
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::int64_t>(limit, std::ssize(every->keys)));
  for (const std::size_t k : sampled_positions(every->keys.size(), count))
    drawn->keys.push_back(every->keys[k]);
  drawn->total = every->total;
  drawn->rows = static_cast<std::int64_t>(count);
  drawn->complete = count == every->keys.size();
  drawn->damage_code = every->damage_code;
  return std::shared_ptr<const DirectoryKeys>(std::move(drawn));
}

}  // namespace

AppResult<std::shared_ptr<const DirectoryKeys>> query_keys(db::Connection& conn,
                                                           const SqlConditions& c,
                                                           std::string_view file_rows,
                                                           std::string_view sort,
                                                           std::int64_t limit, bool main_rows) {
  // Taken before the database is read, so a write that commits meanwhile makes the entry
  // unusable rather than stale.
  const std::uint64_t generation = db::write_generation(conn.handle());
  const std::string count_key =
      std::string(sqlite3_db_filename(conn.handle(), "main")) + "\n" + c.cache_key();
  if (is_random_order(sort))
    return random_keys(conn, c, file_rows, limit, main_rows, count_key, generation);
  const std::string key = count_key + "\n" + std::string(order_by_clause(sort));
  auto hit = key_cache().find(key, generation);
  if (hit && (hit->complete || hit->rows >= limit)) return hit;
  auto keys = VARNICA_TRY(
      read_keys(conn, c, file_rows, sort, sort, limit, main_rows, count_key, generation));
  sort_run(keys->keys, sort);
  if (keys->damage_code == 0) key_cache().store(key, generation, keys);
  return std::shared_ptr<const DirectoryKeys>(std::move(keys));
}

AppResult<std::shared_ptr<const DirectoryKeys>> query_directory_keys(
    db::Connection& directory_db, const DirectoryQuery& d, const ImageListQuery& q,
    const AppResult<ResolvedTags>& tags, std::chrono::system_clock::time_point now) {
  const auto c = VARNICA_TRY(directory_conditions(d, q, tags, now));
  if (!c) return std::make_shared<const DirectoryKeys>();
  return query_keys(directory_db, *c, "", q.sort, d.limit, false);
}

AppResult<std::vector<ImageListRow>> read_rows_by_id(db::Connection& directory_db,
                                                     const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, ImageListRow> by_id;
  VARNICA_TRY_VOID(for_each_id_batch(
      directory_db, ids,
      [](std::size_t n) {
        return "SELECT " + std::string(kImageRowColumns) +
               ", i.file_modified_at FROM images i WHERE i.id IN (" + numbered_placeholders(n) +
               ")";
      },
      [&](db::Statement& st) {
        if (auto r = read_image_row(st, true)) by_id.emplace(r->id, std::move(*r));
      }));
  std::vector<ImageListRow> rows;
  rows.reserve(ids.size());
  for (std::int64_t id : ids) {
    const auto it = by_id.find(id);
    if (it != by_id.end()) rows.push_back(it->second);
  }
  return rows;
}

}  // namespace varnica::services::listing
