#include "services/collections/store.hpp"

#include "services/events.hpp"
#include "db/folder_storage.hpp"
#include "services/images/lookup.hpp"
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
    "SELECT id, name, description, cover_image_id, item_count, created_at, updated_at, "
    "cover_library_id, cover_directory_id FROM collections";

using images::ImageRef;
using images::LibraryResolver;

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
  return json{{"id", st.get_int64(0)},
              {"name", st.get_text(1)},
              {"description", opt_text(st, 2)},
              {"cover_image_id", opt_int(st, 3)},
              {"item_count", st.get_int64(4)},
              {"created_at", opt_text(st, 5)},
              {"updated_at", opt_text(st, 6)},
              {"cover_library_id", opt_text(st, 7)},
              {"cover_directory_id", opt_int(st, 8)}};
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

// Where an entry's picture lies: its directory database, or (`directory_id` none) the
// library's main database with the directory of the file row its URLs name, if any.
struct EntryPlace {
  std::optional<std::int64_t> directory_id;
  std::optional<std::int64_t> file_directory_id;
};

// The item entry of an image row; none when a column does not read as the entry's type.
std::optional<json> image_entry(const db::Statement& st, const EntryPlace& place,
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
              {"duration", listing::finite_or_null(st.get_opt_double(6))},
              {"rating", st.get_text(7)},
              {"is_favorite", st.get_int64(8) != 0},
              {"view_count", *view_count},
              {"library_id", library_uuid},
              {"directory_id", place.directory_id ? json(*place.directory_id) : json(nullptr)},
              {"thumbnail_url",
               place.directory_id
                   ? listing::image_thumbnail_url(id, *place.directory_id, library_uuid, hash)
                   : listing::main_image_thumbnail_url(id, place.file_directory_id,
                                                       library_uuid, hash)},
              {"url", place.directory_id
                          ? listing::image_file_url(id, *place.directory_id, library_uuid, hash)
                          : listing::main_image_file_url(id, place.file_directory_id,
                                                         library_uuid, hash)}};
}

// Where an item or a cover points: the library's uuid and the directory (none: the library's
// main database). No library: an id kept from before addresses, not yet or not placeable.
struct StoredAddress {
  std::optional<std::string> library_uuid;
  std::optional<std::int64_t> directory_id;
  std::int64_t image_id = 0;
};

json address_entry(const StoredAddress& at) {
  json entry = {{"id", at.image_id},
                {"library_id", at.library_uuid ? json(*at.library_uuid) : json(nullptr)},
                {"directory_id", at.directory_id ? json(*at.directory_id) : json(nullptr)}};
  if (!at.library_uuid) entry["unresolved"] = true;
  return entry;
}

// The directory of the main-database image's first file row that lies in a visible
// directory, as the listing names it in that image's URLs; none when no row has one.
std::optional<std::int64_t> main_file_directory(db::Connection& main, std::int64_t image_id,
                                                const access::VisibleDirectories& visible) {
  auto st = main.prepare(
      "SELECT watch_directory_id FROM image_files WHERE image_id = ?1 AND file_status != "
      "'missing' AND curation_discarded_at IS NULL ORDER BY id");
  if (!st) return std::nullopt;
  st->bind(1, image_id);
  while (true) {
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    if (st->column_type(0) == SQLITE_INTEGER && images::is_visible(visible, st->get_int64(0)))
      return st->get_int64(0);
  }
}

// The item entry of the picture at `at`, or its bare address when it cannot be shown (library
// not mounted, directory hidden or without a database, a main-database row whose files all
// lie in hidden directories, row missing or unreadable).
json item_entry(LibraryResolver& libraries, const StoredAddress& at) {
  if (!at.library_uuid) return address_entry(at);
  auto open = libraries.open(at.library_uuid);
  if (!open) return address_entry(at);
  db::Library& library = *(*open)->library;
  auto conn = images::open_ref_db(**open, ImageRef{at.library_uuid, at.directory_id, at.image_id,
                                                   /*addressed=*/true});
  if (!conn) return address_entry(at);
  EntryPlace place{at.directory_id, std::nullopt};
  if (!at.directory_id)
    place.file_directory_id = main_file_directory(**conn, at.image_id, (*open)->visible);
  auto st = (*conn)->prepare(
      "SELECT id, filename, file_hash, width, height, file_size, duration, rating, is_favorite, "
      "view_count FROM images WHERE id = ?1");
  if (!st) return address_entry(at);
  st->bind(1, at.image_id);
  auto row = st->step();
  if (!row || !*row) return address_entry(at);
  if (auto entry = image_entry(*st, place, library.uuid)) return *entry;
  return address_entry(at);
}

std::optional<StoredAddress> stored_address(const db::Statement& st, int image_col, int library_col,
                                            int directory_col) {
  if (st.column_type(image_col) != SQLITE_INTEGER) return std::nullopt;
  return StoredAddress{st.get_opt_text(library_col), st.get_opt_int64(directory_col),
                       st.get_int64(image_col)};
}

// Gives the rows kept from before addresses (address_checked / cover_checked 0) their
// address once their id names exactly one picture of the primary library; an id that names
// several stays unresolved for good, one that names none waits. Never rebinds a placed row.
void place_kept_ids(db::Library& primary, db::Connection& conn) {
  const auto place = [&](const char* select, const char* bind, const char* give_up) {
    std::vector<std::pair<std::int64_t, std::int64_t>> rows;  // row id, image id
    if (auto st = conn.prepare(select)) {
      while (true) {
        auto more = st->step();
        if (!more || !*more) break;
        if (st->column_type(0) == SQLITE_INTEGER && st->column_type(1) == SQLITE_INTEGER)
          rows.emplace_back(st->get_int64(0), st->get_int64(1));
      }
    }
    for (const auto& [row_id, image_id] : rows) {
      auto holders = images::bare_id_holders(primary, image_id, &conn);
      if (!holders || holders->count() == 0) continue;  // try again later
      if (holders->count() > 1) {
        (void)conn.execute(give_up, row_id);
        continue;
      }
      const std::optional<std::int64_t> directory =
          holders->directories.empty() ? std::nullopt
                                       : std::optional<std::int64_t>(holders->directories[0]);
      // OR IGNORE: an item added since under the same address keeps the place; this one then
      // stays unresolved.
      (void)conn.execute(bind, primary.uuid, directory, row_id);
      (void)conn.execute(give_up, row_id);
    }
  };
  place("SELECT id, image_id FROM collection_items WHERE address_checked = 0",
        "UPDATE OR IGNORE collection_items SET library_id = ?1, directory_id = ?2 WHERE id = ?3",
        "UPDATE collection_items SET address_checked = 1 WHERE id = ?1");
  ForeignKeysOff unchecked(conn);
  place("SELECT id, cover_image_id FROM collections WHERE cover_checked = 0",
        "UPDATE collections SET cover_library_id = ?1, cover_directory_id = ?2 WHERE id = ?3",
        "UPDATE collections SET cover_checked = 1 WHERE id = ?1");
}

// How a picture a route names is stored: an address is checked (library mounted, directory
// visible with a database, row present); a bare id placed in no directory is the main
// database's row when that holds it, else kept by id alone until it names a picture.
struct ToStore {
  StoredAddress at;
  bool checked = true;  // false: kept by id alone, placed later
};
AppResult<ToStore> address_to_store(LibraryResolver& libraries, const ImageRef& ref) {
  const LibraryResolver::Open& open = *VARNICA_TRY(libraries.open(ref.library_id));
  const StoredAddress at{open.library->uuid, ref.directory_id, ref.image_id};
  auto conn = open_ref_db(open, ref);
  const bool present = conn && [&] {
    auto row =
        (*conn)->query_value<std::int64_t>("SELECT 1 FROM images WHERE id = ?1", ref.image_id);
    return row && *row;
  }();
  if (present) return ToStore{at, true};
  if (!ref.addressed && !ref.directory_id)
    return ToStore{{std::nullopt, std::nullopt, ref.image_id}, false};
  if (!conn) return conn.error();
  return AppError::not_found(std::string(images::kImageNotFound));
}

}  // namespace

AppResult<json> list_collections(const db::LibraryRegistry& libraries,
                                 const services::Viewer& viewer) {
  db::Library& primary = *libraries.primary();
  // The primary's visibility first, so no second main connection is awaited below.
  LibraryResolver resolver(libraries, viewer);
  VARNICA_TRY(resolver.open(std::nullopt));
  auto conn = VARNICA_TRY(primary.pool->get());
  place_kept_ids(primary, *conn);
  auto st = VARNICA_TRY(conn->prepare(std::string(kCollectionColumns) +
                                      " ORDER BY COALESCE(updated_at, created_at) DESC"));
  json list = json::array();
  while (VARNICA_TRY(st.step())) {
    auto item = collection_json(st);
    if (!item) continue;
    json cover_url = nullptr;
    if (auto cover = stored_address(st, 3, 7, 8)) {
      const json entry = item_entry(resolver, *cover);
      if (entry.contains("thumbnail_url")) cover_url = entry["thumbnail_url"];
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

AppResult<json> read_collection(const db::LibraryRegistry& libraries,
                                const services::Viewer& viewer, std::int64_t collection_id,
                                std::optional<std::int64_t> page,
                                std::optional<std::int64_t> per_page) {
  const std::int64_t p = std::max<std::int64_t>(page.value_or(1), 1);
  const std::int64_t n =
      std::clamp<std::int64_t>(per_page.value_or(kDefaultPerPage), 1, kMaxPerPage);
  const std::int64_t offset = p - 1 > std::numeric_limits<std::int64_t>::max() / n
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : (p - 1) * n;

  db::Library& primary = *libraries.primary();
  // The primary's visibility first, so no second main connection is awaited below.
  LibraryResolver resolver(libraries, viewer);
  VARNICA_TRY(resolver.open(std::nullopt));
  auto conn = VARNICA_TRY(primary.pool->get());
  place_kept_ids(primary, *conn);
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

  std::vector<StoredAddress> page_items;
  {
    auto st = VARNICA_TRY(
        conn->prepare("SELECT ci.image_id, ci.library_id, ci.directory_id FROM collection_items ci "
                      "WHERE ci.collection_id = ?1 ORDER BY ci.sort_order LIMIT ?2 OFFSET ?3"));
    st.bind_all(collection_id, n, offset);
    while (VARNICA_TRY(st.step())) {
      if (auto at = stored_address(st, 0, 1, 2)) page_items.push_back(std::move(*at));
    }
  }
  json entries = json::array();
  for (const StoredAddress& at : page_items) entries.push_back(item_entry(resolver, at));
  json out = std::move(*collection);
  out["images"] = std::move(entries);
  out["page"] = p;
  out["per_page"] = n;
  out["has_more"] = static_cast<std::int64_t>(page_items.size()) == n;
  return out;
}

AppResult<json> update_collection(const db::LibraryRegistry& libraries,
                                  const services::Viewer& viewer, std::int64_t collection_id,
                                  const CollectionUpdate& update, const Clock& clock) {
  db::Library& primary = *libraries.primary();
  std::optional<ToStore> cover;
  if (update.cover) {
    LibraryResolver resolver(libraries, viewer);
    cover = VARNICA_TRY(address_to_store(resolver, *update.cover));
  }
  auto conn = VARNICA_TRY(primary.pool->get());
  std::string sets = "updated_at = ?1";
  int index = 1;
  if (update.name) sets += ", name = ?" + std::to_string(++index);
  if (update.description) sets += ", description = ?" + std::to_string(++index);
  if (cover) {
    sets += ", cover_image_id = ?" + std::to_string(++index);
    sets += ", cover_library_id = ?" + std::to_string(++index);
    sets += ", cover_directory_id = ?" + std::to_string(++index);
    sets += ", cover_checked = ?" + std::to_string(++index);
  }
  auto st = VARNICA_TRY(conn->prepare("UPDATE collections SET " + sets + " WHERE id = ?" +
                                      std::to_string(index + 1)));
  index = 1;
  st.bind(index, now_text(clock));
  if (update.name) st.bind(++index, *update.name);
  if (update.description) st.bind(++index, *update.description);
  if (cover) {
    st.bind(++index, cover->at.image_id);
    st.bind(++index, cover->at.library_uuid);
    st.bind(++index, cover->at.directory_id);
    st.bind(++index, cover->checked);
  }
  st.bind(++index, collection_id);
  {
    std::optional<ForeignKeysOff> unchecked;
    if (cover) unchecked.emplace(*conn);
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

namespace {

// `answer` with the item errors, when there are any.
json with_errors(json answer, const std::vector<images::BatchError>& errors) {
  if (!errors.empty()) answer["errors"] = images::batch_errors_json(errors);
  return answer;
}

// The rows of the collection an item names: its address (the library's uuid for "primary" or
// a mounted one, the text itself for a library not mounted) and, for a bare id or an
// `unresolved` one, the rows kept by that id alone.
struct ItemMatch {
  bool by_address = false;
  std::string library;
  std::optional<std::int64_t> directory_id;
  bool kept_rows = false;
  std::int64_t image_id = 0;
};
ItemMatch item_match(const db::LibraryRegistry& libraries, const ItemRef& item) {
  ItemMatch m;
  m.image_id = item.ref.image_id;
  m.kept_rows = item.unresolved || !item.ref.addressed;
  if (item.unresolved) return m;
  m.by_address = true;
  auto library = images::named_library(libraries, item.ref.library_id);
  m.library = library ? library->uuid : *item.ref.library_id;
  m.directory_id = item.ref.directory_id;
  return m;
}

constexpr const char* kItemMatch =
    "collection_id = ?1 AND image_id = ?2 AND ((?3 AND library_id = ?4 AND directory_id IS ?5) "
    "OR (?6 AND library_id IS NULL))";

// Why an address that matched no item names nothing: its library is not mounted or watches
// no such directory. None for an address that may simply not be in the collection.
std::optional<AppError> address_problem(const db::LibraryRegistry& libraries, const ItemRef& item) {
  if (item.unresolved || !item.ref.addressed) return std::nullopt;
  auto library = images::named_library(libraries, item.ref.library_id);
  if (!library) return AppError::not_found(db::library_not_found_message(*item.ref.library_id));
  if (item.ref.directory_id) {
    auto main = library->pool->get();
    if (!main) return std::nullopt;
    const auto storage = db::read_folder_storage(
        **main, library->directory_dbs.directories_dir(), *item.ref.directory_id);
    if (storage && !*storage) return AppError::not_found(std::string(images::kDirectoryNotFound));
  }
  return std::nullopt;
}

}  // namespace

AppResult<json> add_collection_items(const db::LibraryRegistry& libraries,
                                     const services::Viewer& viewer, std::int64_t collection_id,
                                     const std::vector<ImageRef>& refs, const Clock& clock) {
  db::Library& primary = *libraries.primary();
  LibraryResolver resolver(libraries, viewer);
  std::vector<images::BatchError> errors;
  std::vector<std::optional<ToStore>> stored;  // per ref, none for a failed one
  for (const ImageRef& ref : refs) {
    auto at = address_to_store(resolver, ref);
    if (!at) errors.push_back({ref, at.error().text()});
    stored.push_back(at ? std::optional<ToStore>(std::move(*at)) : std::nullopt);
  }

  auto conn = VARNICA_TRY(primary.pool->get());
  place_kept_ids(primary, *conn);
  std::int64_t start = 1;
  if (auto max = conn->query_value<std::int64_t>(
          "SELECT COALESCE(MAX(sort_order), 0) FROM collection_items WHERE collection_id = ?1",
          collection_id);
      max && *max) {
    start = **max + 1;
  }
  std::int64_t added = 0;
  const ToStore* cover = nullptr;  // the body's first picture that names one
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!stored[i]) continue;
    const ToStore& item = *stored[i];
    if (!cover) cover = &item;
    auto present = conn->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM collection_items WHERE collection_id = ?1 AND image_id = ?2 AND "
        "library_id IS ?3 AND directory_id IS ?4",
        collection_id, item.at.image_id, item.at.library_uuid, item.at.directory_id);
    if (present && present->value_or(0) > 0) continue;
    VARNICA_TRY(conn->execute(
        "INSERT INTO collection_items (collection_id, image_id, sort_order, library_id, "
        "directory_id, address_checked) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        collection_id, item.at.image_id, start + static_cast<std::int64_t>(i), item.at.library_uuid,
        item.at.directory_id, item.checked));
    ++added;
  }
  if (added > 0) {
    VARNICA_TRY(conn->execute(
        "UPDATE collections SET item_count = item_count + ?1, updated_at = ?2 WHERE id = ?3", added,
        now_text(clock), collection_id));
    ForeignKeysOff unchecked(*conn);
    VARNICA_TRY(conn->execute(
        "UPDATE collections SET cover_image_id = ?1, cover_library_id = ?2, "
        "cover_directory_id = ?3, cover_checked = ?4 WHERE id = ?5 AND cover_image_id IS NULL",
        cover->at.image_id, cover->at.library_uuid, cover->at.directory_id, cover->checked,
        collection_id));
  }
  return with_errors(json{{"success", true}, {"added", added}}, errors);
}

AppResult<json> remove_collection_items(const db::LibraryRegistry& libraries,
                                        std::int64_t collection_id,
                                        const std::vector<ItemRef>& items, const Clock& clock) {
  db::Library& primary = *libraries.primary();
  auto conn = VARNICA_TRY(primary.pool->get());
  place_kept_ids(primary, *conn);
  std::vector<images::BatchError> errors;
  for (const ItemRef& item : items) {
    const ItemMatch m = item_match(libraries, item);
    const int removed = VARNICA_TRY(conn->execute(
        std::string("DELETE FROM collection_items WHERE ") + kItemMatch, collection_id, m.image_id,
        m.by_address, m.library, m.directory_id, m.kept_rows));
    if (removed > 0) continue;
    if (auto problem = address_problem(libraries, item))
      errors.push_back({item.ref, problem->text()});
  }
  const auto count = VARNICA_TRY(conn->query_value<std::int64_t>(
      "SELECT COUNT(*) FROM collection_items WHERE collection_id = ?1", collection_id));
  VARNICA_TRY(conn->execute("UPDATE collections SET item_count = ?1, updated_at = ?2 WHERE id = ?3",
                            count.value_or(0), now_text(clock), collection_id));
  return with_errors(json{{"success", true}}, errors);
}

AppResult<json> reorder_collection_items(const db::LibraryRegistry& libraries,
                                         std::int64_t collection_id,
                                         const std::vector<ItemRef>& items) {
  db::Library& primary = *libraries.primary();
  auto conn = VARNICA_TRY(primary.pool->get());
  place_kept_ids(primary, *conn);
  std::vector<images::BatchError> errors;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ItemMatch m = item_match(libraries, items[i]);
    const int moved = VARNICA_TRY(conn->execute(
        std::string("UPDATE collection_items SET sort_order = ?7 WHERE ") + kItemMatch,
        collection_id, m.image_id, m.by_address, m.library, m.directory_id, m.kept_rows,
        static_cast<std::int64_t>(i)));
    if (moved > 0) continue;
    if (auto problem = address_problem(libraries, items[i])) {
      errors.push_back({items[i].ref, problem->text()});
    }
  }
  return with_errors(json{{"success", true}}, errors);
}

}  // namespace varnica::services::collections
