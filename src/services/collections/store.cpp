#include "services/collections/store.hpp"

#include "services/events.hpp"
#include "services/listing/list_item.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

namespace varnica::services::collections {
namespace {

using nlohmann::json;

constexpr std::int64_t kDefaultPerPage = 50;
constexpr std::int64_t kMaxPerPage = 200;
constexpr const char* kCollectionColumns =
    "SELECT id, name, description, cover_image_id, item_count, created_at, updated_at FROM "
    "collections";

std::string now_text(const Clock& clock) {
  return services::rfc3339_utc(clock.now());
}

json opt_text(const db::Statement& st, int col) {
  return st.is_null(col) ? json(nullptr) : json(st.get_text(col));
}

json opt_int(const db::Statement& st, int col) {
  return st.is_null(col) ? json(nullptr) : json(st.get_int64(col));
}

// A collection row of kCollectionColumns; none when a column does not read as its type.
std::optional<json> collection_json(const db::Statement& st) {
  if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT ||
      st.column_type(4) != SQLITE_INTEGER)
    return std::nullopt;
  return json{{"id", st.get_int64(0)},          {"name", st.get_text(1)},
              {"description", opt_text(st, 2)}, {"cover_image_id", opt_int(st, 3)},
              {"item_count", st.get_int64(4)},  {"created_at", opt_text(st, 5)},
              {"updated_at", opt_text(st, 6)}};
}

// The cover column refers to the main database's own `images` table, while covers are
// images of the directory databases; the reference is not enforced for the statements
// that write it. Restored when the statement is done, on every path.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(db::Connection& conn) : conn_(conn) {
    (void)conn_.exec("PRAGMA foreign_keys = OFF");
  }
  ~ForeignKeysOff() { (void)conn_.exec("PRAGMA foreign_keys = ON"); }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  db::Connection& conn_;
};

// An integer column that fits 32 bits.
std::optional<std::int32_t> column_i32(const db::Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return std::nullopt;
  const auto v = st.get_int64(col);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// The item entry of an image row; none when a column does not read as the entry's type.
std::optional<json> image_entry(const db::Statement& st, std::int64_t directory_id,
                                const std::string& library_uuid) {
  if (st.column_type(1) != SQLITE_TEXT || st.column_type(2) != SQLITE_TEXT ||
      st.column_type(7) != SQLITE_TEXT)
    return std::nullopt;
  json width = nullptr, height = nullptr, file_size = nullptr;
  if (!st.is_null(3)) {
    auto v = column_i32(st, 3);
    if (!v) return std::nullopt;
    width = *v;
  }
  if (!st.is_null(4)) {
    auto v = column_i32(st, 4);
    if (!v) return std::nullopt;
    height = *v;
  }
  if (!st.is_null(5)) {
    if (st.column_type(5) != SQLITE_INTEGER) return std::nullopt;
    file_size = st.get_int64(5);
  }
  const auto view_count = column_i32(st, 9);
  if (!view_count || st.column_type(8) != SQLITE_INTEGER) return std::nullopt;
  const std::int64_t id = st.get_int64(0);
  const std::string hash = st.get_text(2);
  return json{{"id", id},
              {"filename", st.get_text(1)},
              {"file_hash", hash},
              {"width", width},
              {"height", height},
              {"file_size", file_size},
              {"duration", services::listing::finite_or_null(st.get_opt_double(6))},
              {"rating", st.get_text(7)},
              {"is_favorite", st.get_int64(8) != 0},
              {"view_count", *view_count},
              {"library_id", library_uuid},
              {"directory_id", directory_id},
              {"thumbnail_url",
               services::listing::image_thumbnail_url(id, directory_id, library_uuid, hash)},
              {"url", services::listing::image_file_url(id, directory_id, library_uuid, hash)}};
}

// The entry of the image with `image_id` in the first directory database (in folder listing
// order) the viewer may see that holds it; {"id": image_id} when none does. No database is
// created for a directory that has none.
json find_item_image(db::Library& primary, const server::VisibleDirectories& visible,
                     std::int64_t image_id) {
  for (const std::int64_t directory_id :
       db::list_directory_db_ids(primary.directory_dbs.directories_dir())) {
    if (visible && !visible->contains(directory_id)) continue;
    auto pool = primary.directory_dbs.get_existing_directory_pool(directory_id);
    if (!pool || !*pool) continue;
    auto conn = (*pool)->get();
    if (!conn) continue;
    auto st = (*conn)->prepare(
        "SELECT id, filename, file_hash, width, height, file_size, duration, rating, is_favorite, "
        "view_count "
        "FROM images WHERE id = ?1");
    if (!st) continue;
    st->bind(1, image_id);
    auto row = st->step();
    if (!row || !*row) continue;
    if (auto entry = image_entry(*st, directory_id, primary.uuid)) return *entry;
  }
  return json{{"id", image_id}};
}

}  // namespace

AppResult<json> list_collections(db::Library& primary, const services::Viewer& viewer) {
  auto conn = VARNICA_TRY(primary.pool->get());
  const auto visible = VARNICA_TRY(viewer.visible_directories(*conn));
  auto st = VARNICA_TRY(conn->prepare(std::string(kCollectionColumns) +
                                      " ORDER BY COALESCE(updated_at, created_at) DESC"));
  json list = json::array();
  while (VARNICA_TRY(st.step())) {
    auto item = collection_json(st);
    if (!item) continue;
    json cover_url = nullptr;
    if (!(*item)["cover_image_id"].is_null()) {
      const json cover =
          find_item_image(primary, visible, (*item)["cover_image_id"].get<std::int64_t>());
      if (cover.contains("thumbnail_url")) cover_url = cover["thumbnail_url"];
    }
    (*item)["cover_thumbnail_url"] = std::move(cover_url);
    list.push_back(std::move(*item));
  }
  return json{{"collections", std::move(list)}};
}

AppResult<json> create_collection(db::Library& primary, const std::string& name,
                                  const std::optional<std::string>& description,
                                  const Clock& clock) {
  auto conn = VARNICA_TRY(primary.pool->get());
  VARNICA_TRY(conn->execute(
      "INSERT INTO collections (name, description, item_count, created_at) VALUES (?1, ?2, 0, ?3)",
      name, description, now_text(clock)));
  return json{{"id", conn->last_insert_rowid()},
              {"name", name},
              {"description", description ? json(*description) : json(nullptr)},
              {"item_count", 0}};
}

AppResult<json> read_collection(db::Library& primary, const services::Viewer& viewer,
                                std::int64_t collection_id, std::optional<std::int64_t> page,
                                std::optional<std::int64_t> per_page) {
  const std::int64_t p = std::max<std::int64_t>(page.value_or(1), 1);
  const std::int64_t n =
      std::clamp<std::int64_t>(per_page.value_or(kDefaultPerPage), 1, kMaxPerPage);
  const std::int64_t offset = p - 1 > std::numeric_limits<std::int64_t>::max() / n
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : (p - 1) * n;

  auto conn = VARNICA_TRY(primary.pool->get());
  const auto visible = VARNICA_TRY(viewer.visible_directories(*conn));
  std::optional<json> collection;
  {
    auto st = conn->prepare(std::string(kCollectionColumns) + " WHERE id = ?1");
    if (st) {
      st->bind(1, collection_id);
      auto row = st->step();
      if (row && *row) collection = collection_json(*st);
    }
  }
  if (!collection) return AppError::not_found(std::string(kCollectionNotFound));

  std::vector<std::int64_t> ids;
  {
    auto st =
        VARNICA_TRY(conn->prepare("SELECT ci.image_id FROM collection_items ci WHERE "
                                  "ci.collection_id = ?1 ORDER BY ci.sort_order "
                                  "LIMIT ?2 OFFSET ?3"));
    st.bind_all(collection_id, n, offset);
    while (VARNICA_TRY(st.step())) {
      if (st.column_type(0) == SQLITE_INTEGER) ids.push_back(st.get_int64(0));
    }
  }
  json entries = json::array();
  for (const std::int64_t id : ids) entries.push_back(find_item_image(primary, visible, id));
  json out = std::move(*collection);
  out["images"] = std::move(entries);
  out["page"] = p;
  out["per_page"] = n;
  out["has_more"] = static_cast<std::int64_t>(ids.size()) == n;
  return out;
}

AppResult<json> update_collection(db::Library& primary, std::int64_t collection_id,
                                  const CollectionUpdate& update, const Clock& clock) {
  auto conn = VARNICA_TRY(primary.pool->get());
  std::string sets = "updated_at = ?1";
  int index = 1;
  if (update.name) sets += ", name = ?" + std::to_string(++index);
  if (update.description) sets += ", description = ?" + std::to_string(++index);
  if (update.cover_image_id) sets += ", cover_image_id = ?" + std::to_string(++index);
  auto st = VARNICA_TRY(conn->prepare("UPDATE collections SET " + sets + " WHERE id = ?" +
                                      std::to_string(index + 1)));
  index = 1;
  st.bind(index, now_text(clock));
  if (update.name) st.bind(++index, *update.name);
  if (update.description) st.bind(++index, *update.description);
  if (update.cover_image_id) st.bind(++index, *update.cover_image_id);
  st.bind(++index, collection_id);
  {
    std::optional<ForeignKeysOff> unchecked;
    if (update.cover_image_id) unchecked.emplace(*conn);
    VARNICA_TRY_VOID(st.run());
  }
  if (conn->changes() == 0) return AppError::not_found(std::string(kCollectionNotFound));
  return json{{"success", true}};
}

AppResult<json> delete_collection(db::Library& primary, std::int64_t collection_id) {
  auto conn = VARNICA_TRY(primary.pool->get());
  // One transaction: a failure leaves both the collection and its items (the pool rolls
  // an unfinished transaction back).
  VARNICA_TRY_VOID(conn->exec("BEGIN IMMEDIATE"));
  VARNICA_TRY(
      conn->execute("DELETE FROM collection_items WHERE collection_id = ?1", collection_id));
  VARNICA_TRY(conn->execute("DELETE FROM collections WHERE id = ?1", collection_id));
  VARNICA_TRY_VOID(conn->exec("COMMIT"));
  return json{{"success", true}};
}

AppResult<json> add_collection_items(db::Library& primary, std::int64_t collection_id,
                                     const std::vector<std::int64_t>& image_ids,
                                     const Clock& clock) {
  auto conn = VARNICA_TRY(primary.pool->get());
  std::int64_t start = 1;
  if (auto max = conn->query_value<std::int64_t>(
          "SELECT COALESCE(MAX(sort_order), 0) FROM collection_items WHERE collection_id = ?1",
          collection_id);
      max && *max) {
    start = **max + 1;
  }
  std::int64_t added = 0;
  for (std::size_t i = 0; i < image_ids.size(); ++i) {
    auto present = conn->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM collection_items WHERE collection_id = ?1 AND image_id = ?2",
        collection_id, image_ids[i]);
    if (present && present->value_or(0) > 0) continue;
    VARNICA_TRY(conn->execute(
        "INSERT INTO collection_items (collection_id, image_id, sort_order) VALUES (?1, ?2, ?3)",
        collection_id, image_ids[i], start + static_cast<std::int64_t>(i)));
    ++added;
  }
  if (added > 0) {
    VARNICA_TRY(conn->execute(
        "UPDATE collections SET item_count = item_count + ?1, updated_at = ?2 WHERE id = ?3", added,
        now_text(clock), collection_id));
    ForeignKeysOff unchecked(*conn);
    VARNICA_TRY(conn->execute(
        "UPDATE collections SET cover_image_id = ?1 WHERE id = ?2 AND cover_image_id IS NULL",
        image_ids.front(), collection_id));
  }
  return json{{"success", true}, {"added", added}};
}

AppResult<json> remove_collection_items(db::Library& primary, std::int64_t collection_id,
                                        const std::vector<std::int64_t>& image_ids,
                                        const Clock& clock) {
  auto conn = VARNICA_TRY(primary.pool->get());
  for (const std::int64_t id : image_ids) {
    VARNICA_TRY(
        conn->execute("DELETE FROM collection_items WHERE collection_id = ?1 AND image_id = ?2",
                      collection_id, id));
  }
  const auto count = VARNICA_TRY(conn->query_value<std::int64_t>(
      "SELECT COUNT(*) FROM collection_items WHERE collection_id = ?1", collection_id));
  VARNICA_TRY(conn->execute("UPDATE collections SET item_count = ?1, updated_at = ?2 WHERE id = ?3",
                            count.value_or(0), now_text(clock), collection_id));
  return json{{"success", true}};
}

AppResult<json> reorder_collection_items(db::Library& primary, std::int64_t collection_id,
                                         const std::vector<std::int64_t>& image_ids) {
  auto conn = VARNICA_TRY(primary.pool->get());
  for (std::size_t i = 0; i < image_ids.size(); ++i) {
    VARNICA_TRY(conn->execute(
        "UPDATE collection_items SET sort_order = ?1 WHERE collection_id = ?2 AND image_id = ?3",
        static_cast<std::int64_t>(i), collection_id, image_ids[i]));
  }
  return json{{"success", true}};
}

}  // namespace varnica::services::collections
