/*
 * Keeps the `mounted_libraries` rows in the primary library's main database in step with the
 * libraries open in the registry. Listing copies rows into records, then adds what no row holds:
 * whether the library is open, whether its path exists, and its counts. Adding opens the folder
 * first, since the uuid to check comes from the opened library, then stores the row and only then
 * puts the library in the registry. Removal goes the other way, unmounting before the row is
 * deleted. Requests that would change or remove the primary library are refused before the table
 * is touched.
 */
#include "services/libraries/register.hpp"

#include "core/client_path.hpp"
#include "db/counts.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>

namespace varnica::services::libraries {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCannotRegisterPrimary =
    "Cannot register the primary library as an auxiliary library";
// read_record reads these columns by position, so the order here and the indexes there must change
// together. Callers append their own WHERE or ORDER BY.
constexpr std::string_view kRecordColumns =
    "SELECT uuid, name, path, auto_mount, mount_order, last_mounted_at, created_at "
    "FROM mounted_libraries";

// One row as stored, before registered_entry adds the state of the running process.
struct MountedLibraryRecord {
  std::string uuid;
  std::string name;
  std::string path;
  bool auto_mount = false;
  std::int32_t mount_order = 0;
  std::optional<std::string> last_mounted_at;
  std::string created_at;
};

// SQLite may store a value of another type than the column declares, so every type is checked
// before the value is read. Only last_mounted_at may be NULL; any other mismatch makes the whole
// row unreadable and gives nullopt.
std::optional<MountedLibraryRecord> read_record(const db::Statement& st) {
  const auto text = [&](int c) { return st.column_type(c) == SQLITE_TEXT; };
  if (!text(0) || !text(1) || !text(2) || st.column_type(3) != SQLITE_INTEGER ||
      st.column_type(4) != SQLITE_INTEGER || !(text(5) || st.is_null(5)) || !text(6))
    return std::nullopt;
  const std::int64_t order = st.get_int64(4);
  // SQLite integers have 64 bits. An order of 2147483648, one past the 32-bit maximum, would come
  // out of the cast below as a negative position, so such a row is refused.
  if (order < std::numeric_limits<std::int32_t>::min() ||
      order > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return MountedLibraryRecord{st.get_text(0),
                              st.get_text(1),
                              st.get_text(2),
                              st.get_int64(3) != 0,
                              static_cast<std::int32_t>(order),
                              st.get_opt_text(5),
                              st.get_text(6)};
}

// The error_code overload keeps an unreachable path from throwing; text that path_from_client
// turns down counts as not existing.
bool path_exists(const std::string& text) {
  const auto path = path_from_client(text);
  std::error_code ec;
  return path && fs::exists(fs::status(*path, ec));
}

std::string not_found(std::string_view uuid) {
  return fmt::format("Library '{}' not found", uuid);
}

// Unlike registered_entry, this fails when the counts cannot be read, and list_libraries then
// fails with it.
AppResult<LibraryEntry> primary_entry(const db::Library& primary) {
  LibraryEntry e;
  e.uuid = primary.uuid;
  e.name = primary.name;
  e.path = primary.root.string();
  e.is_primary = e.mounted = e.accessible = e.auto_mount = true;
  e.stats = VARNICA_TRY(library_counts(primary));
  return e;
}

LibraryEntry registered_entry(const db::LibraryRegistry& libraries, const MountedLibraryRecord& r) {
  LibraryEntry e;
  e.uuid = r.uuid;
  e.name = r.name;
  e.path = r.path;
  e.mounted = libraries.is_library_open(r.uuid);
  e.accessible = path_exists(r.path);
  e.auto_mount = r.auto_mount;
  e.last_mounted_at = r.last_mounted_at;
  e.created_at = r.created_at;
  if (e.mounted) {
    // The library may be closed between the is_library_open call and this one, so the pointer is
    // tested again. Failed counts leave stats empty and do not fail the entry.
    if (auto library = libraries.get_library(r.uuid)) {
      if (auto s = library_counts(*library)) e.stats = *s;
    }
  }
  return e;
}

// The path with "." elements and doubled or trailing separators taken out; links are not
// resolved and ".." stays as written.
fs::path lexical_form(const fs::path& path) {
  fs::path out;
  for (const auto& element : path) {
    // A trailing separator shows up as an empty last element: "/data/./lib//" is walked as "/",
    // "data", ".", "lib", "" and comes out as "/data/lib".
    if (element.empty() || element == ".") continue;
    out /= element;
  }
  return out;
}

// The library folder of an add request, opened or created.
AppResult<std::shared_ptr<db::Library>> open_requested_library(const std::string& text,
                                                               const std::string& name,
                                                               bool create_new) {
  const auto path = path_from_client(text);
  if (!path) return AppError::bad_request(fmt::format("Path does not exist: {}", text));
  if (create_new) {
    std::error_code ec;
    fs::create_directories(*path, ec);
    // Each step runs only while ec is clear, so the first failure is the one reported. A folder
    // that already exists is no error.
    if (!ec) fs::create_directories(*path / db::kThumbnailsFolderName, ec);
    if (!ec) fs::create_directories(*path / db::kDirectoriesFolderName, ec);
    if (ec) return AppError::internal("Failed to create library: " + ec.message());
    auto library = db::create_library(*path, name);
    if (!library) return AppError::internal("Failed to create library: " + library.error().message);
    return std::move(*library);
  }
  std::error_code ec;
  if (!fs::exists(fs::status(*path, ec))) {
    return AppError::bad_request(fmt::format("Path does not exist: {}", text));
  }
  // symlink_status looks at the entry itself, so a linked database file counts as found and
  // open_library deals with its target.
  if (!fs::exists(fs::symlink_status(*path / db::kMainDatabaseFileName, ec))) {
    return AppError::bad_request(fmt::format("No library.db found at: {}", text));
  }
  auto library = db::open_library(*path, name);
  if (!library) return AppError::internal("Failed to open library: " + library.error().message);
  return std::move(*library);
}

}  // namespace

AppResult<LibraryCounts> library_counts(const db::Library& library) {
  auto conn = VARNICA_TRY(library.pool->get());
  // The image total adds up the image_count stored with each folder, so folders holding 3 and 5
  // give 8. SUM over no rows is NULL, which COALESCE turns into 0.
  return LibraryCounts{
      db::count_or_zero(*conn, "SELECT COUNT(*) FROM tags"),
      db::count_or_zero(*conn, "SELECT COUNT(*) FROM watch_directories"),
      db::count_or_zero(*conn, "SELECT COALESCE(SUM(image_count), 0) FROM watch_directories")};
}

bool names_primary(const db::LibraryRegistry& libraries, std::string_view id) {
  return id == db::kPrimaryLibraryId || id == libraries.primary()->uuid;
}

AppResult<std::vector<LibraryEntry>> list_libraries(const db::LibraryRegistry& libraries) {
  const auto& primary = libraries.primary();
  auto conn = VARNICA_TRY(primary->pool->get());
  std::vector<LibraryEntry> entries{VARNICA_TRY(primary_entry(*primary))};
  std::vector<MountedLibraryRecord> records;
  {
    // The rows are copied out first, so the statement is finished before registered_entry looks at
    // paths and takes connections of other libraries.
    auto st = VARNICA_TRY(
        conn->prepare(fmt::format("{} ORDER BY mount_order, created_at", kRecordColumns)));
    for (;;) {
      auto more = st.step();
      if (!more || !*more) break;
      if (auto record = read_record(st)) records.push_back(std::move(*record));
    }
  }
  for (const auto& record : records) entries.push_back(registered_entry(libraries, record));
  return entries;
}

AppResult<LibraryEntry> library_info(const db::LibraryRegistry& libraries,
                                     const std::string& uuid) {
  const auto& primary = libraries.primary();
  // Answered before the table is queried, because add_library never stores a row for the primary
  // library.
  if (names_primary(libraries, uuid)) return primary_entry(*primary);

  auto conn = VARNICA_TRY(primary->pool->get());
  auto st = VARNICA_TRY(conn->prepare(fmt::format("{} WHERE uuid = ?1", kRecordColumns)));
  st.bind(1, uuid);
  if (!VARNICA_TRY(st.step())) return AppError::not_found(not_found(uuid));
  const auto record = read_record(st);
  // The row exists but read_record refused it, so this is an internal error and not NotFound;
  // list_libraries skips such a row.
  if (!record) return AppError::internal("Database error: unreadable mounted_libraries row");
  return registered_entry(libraries, *record);
}

AppResult<std::shared_ptr<db::Library>> add_library(db::LibraryRegistry& libraries,
                                                    const std::string& path,
                                                    const std::string& name, bool auto_mount,
                                                    bool create_new) {
  auto library = VARNICA_TRY(open_requested_library(path, name, create_new));
  const auto& primary = libraries.primary();
  {
    auto conn = VARNICA_TRY(primary->pool->get());
    auto registered = conn->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM mounted_libraries WHERE uuid = ?1", library->uuid);
    if (registered && *registered && **registered > 0) {
      return AppError::bad_request(
          fmt::format("Library with UUID '{}' is already registered", library->uuid));
    }
    // The primary library under any spelling of its folder, or a copy of its folder (same
    // uuid), would be opened twice with two sets of pools on one set of files.
    if (lexical_form(library->root) == lexical_form(primary->root) ||
        library->uuid == primary->uuid) {
      return AppError::bad_request(std::string(kCannotRegisterPrimary));
    }
  }
  {
    auto conn = VARNICA_TRY(primary->pool->get());
    auto order = conn->query_value<std::int64_t>(
        "SELECT COALESCE(MAX(mount_order), 0) + 1 FROM mounted_libraries");
    // MAX over an empty table is NULL, so the first library gets 0 + 1 = 1; after orders 1 and 4
    // the next is 5, and gaps are not filled. The two tests cover a failed query and a missing
    // value, which both give 0.
    const std::int64_t mount_order = order && *order ? **order : 0;
    // The path is stored as the client wrote it, which is why mounting passes it through
    // path_from_client again.
    VARNICA_TRY(
        conn->execute("INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order, "
                      "last_mounted_at) VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
                      library->uuid, name, path, auto_mount, mount_order));
  }
  // Comes after the insert, so a failed insert leaves no mounted library without a row.
  libraries.register_library(library);
  return library;
}

AppResult<void> update_library(const db::LibraryRegistry& libraries, const std::string& uuid,
                               const std::optional<std::string>& name,
                               const std::optional<bool>& auto_mount) {
  if (names_primary(libraries, uuid)) {
    return AppError::bad_request("Cannot modify the primary library via this endpoint");
  }
  auto conn = VARNICA_TRY(libraries.primary()->pool->get());
  // Looked up first so that an unknown uuid gives NotFound even when neither column is to be
  // changed.
  auto count = conn->query_value<std::int64_t>(
      "SELECT COUNT(*) FROM mounted_libraries WHERE uuid = ?1", uuid);
  if (!count || !*count || **count == 0) return AppError::not_found(not_found(uuid));
  if (name) {
    VARNICA_TRY(
        conn->execute("UPDATE mounted_libraries SET name = ?1 WHERE uuid = ?2", *name, uuid));
  }
  // Tests whether a value was given, not the value: false is written, nullopt leaves the column
  // alone.
  if (auto_mount) {
    VARNICA_TRY(conn->execute("UPDATE mounted_libraries SET auto_mount = ?1 WHERE uuid = ?2",
                              *auto_mount, uuid));
  }
  return {};
}

AppResult<void> remove_library(db::LibraryRegistry& libraries, const std::string& uuid,
                               const std::function<void(const std::string&)>& unmount) {
  if (names_primary(libraries, uuid))
    return AppError::bad_request("Cannot remove the primary library");
  // Runs before the row is looked up, so the callback must also cope with a uuid that is not
  // registered.
  unmount(uuid);
  auto conn = VARNICA_TRY(libraries.primary()->pool->get());
  // The number of deleted rows doubles as the existence check: 0 means there was no registration.
  if (VARNICA_TRY(conn->execute("DELETE FROM mounted_libraries WHERE uuid = ?1", uuid)) == 0) {
    return AppError::not_found(not_found(uuid));
  }
  return {};
}

AppResult<MountOutcome> mount_registered_library(db::LibraryRegistry& libraries,
                                                 const std::string& uuid) {
  // Name and library stay empty here, so callers must test already_mounted before using them.
  if (libraries.is_library_open(uuid)) return MountOutcome{true, {}, nullptr};
  auto conn = VARNICA_TRY(libraries.primary()->pool->get());
  std::string name, path;
  {
    auto st = conn->prepare("SELECT name, path FROM mounted_libraries WHERE uuid = ?1");
    if (!st) return AppError::not_found(fmt::format("Library '{}' not registered", uuid));
    st->bind(1, uuid);
    auto row = st->step();
    // A row with a NULL name or path cannot be mounted and is answered like a missing one.
    if (!row || !*row || st->is_null(0) || st->is_null(1)) {
      return AppError::not_found(fmt::format("Library '{}' not registered", uuid));
    }
    name = st->get_text(0);
    path = st->get_text(1);
  }
  const auto root = path_from_client(path);
  std::error_code ec;
  // The error_code overload answers false when the file cannot be examined, so an absent drive
  // ends here, before open_library is tried.
  if (!root || !fs::is_regular_file(*root / db::kMainDatabaseFileName, ec)) {
    return AppError::bad_request(db::library_unavailable_message(path));
  }
  auto library = db::open_library(*root, name);
  if (!library) return AppError::internal("Failed to open library: " + library.error().message);
  // Must precede the return, which moves the pointer out. The result of the time stamp below is
  // dropped because the library is mounted by then, whether or not the stamp is written.
  libraries.register_library(*library);
  (void)conn->execute(
      "UPDATE mounted_libraries SET last_mounted_at = datetime('now') WHERE uuid = ?1", uuid);
  return MountOutcome{false, name, std::move(*library)};
}

}  // namespace varnica::services::libraries
