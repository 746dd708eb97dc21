// POST /api/libraries, PATCH and DELETE /api/libraries/{uuid}, and the mount and unmount
// routes: the register of further libraries and their place in the registry.
#include "app/state.hpp"
#include "core/client_path.hpp"
#include "http/readers.hpp"
#include "routes/libraries/routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnica::routes::libraries {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCannotRegisterPrimary =
    "Cannot register the primary library as an auxiliary library";

// The path with "." elements and doubled or trailing separators taken out; links are not
// resolved and ".." stays as written.
fs::path lexical_form(const fs::path& path) {
  fs::path out;
  for (const auto& element : path) {
    // Iterating a path yields an empty last element for a trailing separator, so "/data/lib/" and
    // "/data/./lib" both come out as "/data/lib".
    if (element.empty() || element == ".") continue;
    out /= element;
  }
  return out;
}

std::string not_found(std::string_view uuid) { return fmt::format("Library '{}' not found", uuid); }

// The library folder of an add request, opened or created.
AppResult<std::shared_ptr<db::Library>> open_requested_library(const std::string& text,
                                                               const std::string& name,
                                                               bool create_new) {
  const auto path = path_from_client(text);
  if (!path) return AppError::bad_request(fmt::format("Path does not exist: {}", text));
  if (create_new) {
    // One error code runs through the three steps, and each later step is skipped once it is set.
    // An existing folder is no error to create_directories, so a half-made library folder can be
    // completed by asking again.
    std::error_code ec;
    fs::create_directories(*path, ec);
    if (!ec) fs::create_directories(*path / db::kThumbnailsFolderName, ec);
    if (!ec) fs::create_directories(*path / db::kDirectoriesFolderName, ec);
    if (ec) return AppError::internal("Failed to create library: " + ec.message());
    auto library = db::open_library(*path, name);
    if (!library) return AppError::internal("Failed to create library: " + library.error().message);
    return std::move(*library);
  }
  std::error_code ec;
  // The error code overload keeps a failed lookup from throwing; a status that could not be
  // determined counts as not existing.
  if (!fs::exists(fs::status(*path, ec))) {
    return AppError::bad_request(fmt::format("Path does not exist: {}", text));
  }
  // symlink_status looks at the entry itself, so a library.db that is a link counts as present
  // without its target being examined. Checking before the open gives a folder without a database
  // its own message.
  if (!fs::exists(fs::symlink_status(*path / db::kMainDatabaseFileName, ec))) {
    return AppError::bad_request(fmt::format("No library.db found at: {}", text));
  }
  auto library = db::open_library(*path, name);
  if (!library) return AppError::internal("Failed to open library: " + library.error().message);
  return std::move(*library);
}

}  // namespace

// The folder is opened first because the uuid that the duplicate checks need comes from the opened
// library. Then the row is written, and last the library enters the registry, so a refusal or a
// failed insert returns before anything is mounted. The auto_mount flag is just stored: the
// library is mounted now whatever its value.
AppResult<http::Response> add_library(const http::Request& request, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto path = VARNICA_TRY(body.text("path"));
  const auto name = VARNICA_TRY(body.text("name"));
  const bool auto_mount = VARNICA_TRY(body.optional_boolean("auto_mount")).value_or(true);
  const bool create_new = VARNICA_TRY(body.optional_boolean("create_new")).value_or(false);

  auto library = VARNICA_TRY(open_requested_library(path, name, create_new));
  const auto& primary = state.libraries.primary();
  {
    auto conn = VARNICA_TRY(primary->pool->get());
    // Three layers are unwrapped below: the query's result, the optional value inside it, and the
    // number itself.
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
    // New libraries go to the end of the order that list_libraries sorts by: stored orders 1, 2
    // and 5 give 6, and an empty table gives 0 + 1 = 1 through COALESCE. If the query yields no
    // value, 0 is used.
    auto order = conn->query_value<std::int64_t>(
        "SELECT COALESCE(MAX(mount_order), 0) + 1 FROM mounted_libraries");
    const std::int64_t mount_order = order && *order ? **order : 0;
    // Name and path are stored as the client sent them, not as library->root, so
    // mount_registered_library has to pass the path through path_from_client again.
    VARNICA_TRY(conn->execute(
        "INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order, "
        "last_mounted_at) VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
        library->uuid, name, path, auto_mount, mount_order));
  }
  // Copied out because the next statement moves the library away, and the answer still needs its
  // uuid.
  const std::string uuid = library->uuid;
  state.libraries.register_library(std::move(library));
  return http::json_response({{"uuid", uuid},
                              {"name", name},
                              {"path", path},
                              {"mounted", true},
                              {"message", create_new ? "Library created and mounted"
                                                     : "Library registered and mounted"}});
}

// Changes just the fields that the body names, so a body with neither field still answers updated
// for a registered uuid. The changes go to the register row; this handler does not touch a library
// that is already open.
AppResult<http::Response> update_library(const http::Request& request, app::AppState& state) {
  const auto uuid = VARNICA_TRY(http::path_text(request, "uuid"));
  const auto body = VARNICA_TRY(http::JsonFields::from(request));
  const auto name = VARNICA_TRY(body.optional_text("name"));
  const auto auto_mount = VARNICA_TRY(body.optional_boolean("auto_mount"));
  if (names_primary(state, uuid)) {
    return AppError::bad_request("Cannot modify the primary library via this endpoint");
  }
  auto conn = VARNICA_TRY(state.libraries.primary()->pool->get());
  auto count =
      conn->query_value<std::int64_t>("SELECT COUNT(*) FROM mounted_libraries WHERE uuid = ?1", uuid);
  // The count tells an unknown uuid apart before any update runs; a count that could not be read
  // gets the same answer.
  if (!count || !*count || **count == 0) return AppError::not_found(not_found(uuid));
  if (name) {
    VARNICA_TRY(conn->execute("UPDATE mounted_libraries SET name = ?1 WHERE uuid = ?2", *name, uuid));
  }
  if (auto_mount) {
    VARNICA_TRY(conn->execute("UPDATE mounted_libraries SET auto_mount = ?1 WHERE uuid = ?2",
                              *auto_mount, uuid));
  }
  return http::json_response({{"uuid", uuid}, {"updated", true}});
}

AppResult<http::Response> remove_library(const http::Request& request, app::AppState& state) {
  const auto uuid = VARNICA_TRY(http::path_text(request, "uuid"));
  if (names_primary(state, uuid)) return AppError::bad_request("Cannot remove the primary library");
  // The result is ignored because a registered library need not be mounted. Unmounting comes
  // before the delete, so an error from the pool or the delete leaves the library registered but
  // closed, and it can be mounted again.
  state.libraries.unmount_library(uuid);
  auto conn = VARNICA_TRY(state.libraries.primary()->pool->get());
  // The number of deleted rows doubles as the existence check: 0 means that no row had this uuid.
  if (VARNICA_TRY(conn->execute("DELETE FROM mounted_libraries WHERE uuid = ?1", uuid)) == 0) {
    return AppError::not_found(not_found(uuid));
  }
  return http::json_response(
      {{"uuid", uuid}, {"removed", true}, {"message", "Library unregistered and unmounted"}});
}

// Reopens a library from its register row. One that is already open is answered as a success
// before the register is read, so it is not opened a second time.
AppResult<http::Response> mount_registered_library(const http::Request& request,
                                                   app::AppState& state) {
  const auto uuid = VARNICA_TRY(http::path_text(request, "uuid"));
  if (state.libraries.is_library_open(uuid)) {
    return http::json_response({{"mounted", true}, {"message", "Library is already mounted"}});
  }
  auto conn = VARNICA_TRY(state.libraries.primary()->pool->get());
  std::string name, path;
  {
    // The statement lives in this block so that it is gone before the connection is used for the
    // timestamp update; name and path are copied out for use after it.
    auto st = conn->prepare("SELECT name, path FROM mounted_libraries WHERE uuid = ?1");
    if (!st) return AppError::not_found(fmt::format("Library '{}' not registered", uuid));
    st->bind(1, uuid);
    auto row = st->step();
    // A failed read, a missing row and a null name or path all end in the same answer.
    if (!row || !*row || st->is_null(0) || st->is_null(1)) {
      return AppError::not_found(fmt::format("Library '{}' not registered", uuid));
    }
    name = st->get_text(0);
    path = st->get_text(1);
  }
  const auto root = path_from_client(path);
  std::error_code ec;
  // The folder may have gone since it was registered, so the database file is checked before
  // opening. With the error code overload, a lookup that fails counts as no file.
  if (!root || !fs::is_regular_file(*root / db::kMainDatabaseFileName, ec)) {
    return AppError::bad_request(fmt::format("Library database is unavailable at: {}", path));
  }
  // The name comes from the register row, so a name changed through update_library is the one
  // passed at the next mount.
  auto library = db::open_library(*root, name);
  if (!library) return AppError::internal("Failed to open library: " + library.error().message);
  // From here the library is mounted, so the result of the timestamp update below is dropped: a
  // failure to record the time does not turn the mount into an error.
  state.libraries.register_library(std::move(*library));
  (void)conn->execute(
      "UPDATE mounted_libraries SET last_mounted_at = datetime('now') WHERE uuid = ?1", uuid);
  return http::json_response(
      {{"mounted", true}, {"message", fmt::format("Library '{}' mounted", name)}});
}

// The register row stays, so the library can be mounted again later. The register is not consulted
// either: a uuid that is not mounted gets was_mounted false instead of a not found error.
AppResult<http::Response> unmount_registered_library(const http::Request& request,
                                                     app::AppState& state) {
  const auto uuid = VARNICA_TRY(http::path_text(request, "uuid"));
  if (names_primary(state, uuid)) return AppError::bad_request("Cannot unmount the primary library");
  const bool was_mounted = state.libraries.unmount_library(uuid);
  return http::json_response(
      {{"mounted", false},
       {"was_mounted", was_mounted},
       {"message", was_mounted ? "Library unmounted" : "Library was not mounted"}});
}

}  // namespace varnica::routes::libraries
