// GET /api/libraries and GET /api/libraries/{uuid}: the primary library and the register's
// rows, each with its statistics.
#include "app/state.hpp"
#include "core/client_path.hpp"
#include "db/counts.hpp"
#include "http/readers.hpp"
#include "routes/libraries/routes.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <limits>

namespace varnica::routes::libraries {
namespace fs = std::filesystem;

namespace {

// read_record reads these columns by position, 0 to 6, so a change of order here must be made
// there too. Callers append their own WHERE or ORDER BY.
constexpr std::string_view kRecordColumns =
    "SELECT uuid, name, path, auto_mount, mount_order, last_mounted_at, created_at "
    "FROM mounted_libraries";

struct MountedLibraryRecord {
  std::string uuid;
  std::string name;
  std::string path;
  bool auto_mount = false;
  std::int32_t mount_order = 0;
  std::optional<std::string> last_mounted_at;
  std::string created_at;
};

// SQLite can hold a value of another type than its column declares, so each type is checked
// instead of letting the getters convert. An unfit row gives nullopt: list_libraries leaves it
// out, while get_library_info answers an internal error.
std::optional<MountedLibraryRecord> read_record(const db::Statement& st) {
  const auto text = [&](int c) { return st.column_type(c) == SQLITE_TEXT; };
  if (!text(0) || !text(1) || !text(2) || st.column_type(3) != SQLITE_INTEGER ||
      st.column_type(4) != SQLITE_INTEGER || !(text(5) || st.is_null(5)) || !text(6))
    return std::nullopt;
  // Checked as 64 bits before the cast, so 2147483648 refuses the row instead of turning into a
  // negative order.
  const std::int64_t order = st.get_int64(4);
  if (order < std::numeric_limits<std::int32_t>::min() ||
      order > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return MountedLibraryRecord{st.get_text(0),         st.get_text(1),
                              st.get_text(2),         st.get_int64(3) != 0,
                              static_cast<std::int32_t>(order), st.get_opt_text(5),
                              st.get_text(6)};
}

// Text that does not convert to a path counts as not existing, and so does a status that cannot be
// determined.
bool path_exists(const std::string& text) {
  const auto path = path_from_client(text);
  std::error_code ec;
  return path && fs::exists(fs::status(*path, ec));
}

// Failing statistics fail this entry and with it the whole request, unlike registered_entry, which
// leaves them null.
AppResult<nlohmann::json> primary_entry(const db::Library& primary) {
  return nlohmann::json{{"uuid", primary.uuid},
                        {"name", primary.name},
                        {"path", primary.root.string()},
                        {"is_primary", true},
                        {"mounted", true},
                        {"accessible", true},
                        {"auto_mount", true},
                        {"stats", VARNICA_TRY(library_stats(primary))}};
}

// Joins three sources that can disagree: the row, the registry for mounted, and the disk for
// accessible. A library can be accessible but not mounted, and then its stats are null.
nlohmann::json registered_entry(const app::AppState& state, const MountedLibraryRecord& r) {
  const bool mounted = state.libraries.is_library_open(r.uuid);
  nlohmann::json stats = nullptr;
  if (mounted) {
    // The library may be unmounted after the check above; the entry then keeps mounted as true
    // with null stats.
    if (auto library = state.libraries.get_library(r.uuid)) {
      if (auto s = library_stats(*library)) stats = std::move(*s);
    }
  }
  return {{"uuid", r.uuid},
          {"name", r.name},
          {"path", r.path},
          {"is_primary", false},
          {"mounted", mounted},
          {"accessible", path_exists(r.path)},
          {"auto_mount", r.auto_mount},
          {"last_mounted_at",
           r.last_mounted_at ? nlohmann::json(*r.last_mounted_at) : nlohmann::json(nullptr)},
          {"created_at", r.created_at},
          {"stats", std::move(stats)}};
}

}  // namespace

// The primary library answers to two names, its fixed id and its own uuid. The handlers that
// change, remove or unmount a library call this to refuse both.
bool names_primary(const app::AppState& state, std::string_view id) {
  return id == db::kPrimaryLibraryId || id == state.libraries.primary()->uuid;
}

// The image total adds up the image_count stored with each directory instead of counting image
// rows: directories with 10, 0 and 5 give 15. SUM over no rows is NULL, which COALESCE turns into
// 0.
AppResult<nlohmann::json> library_stats(const db::Library& library) {
  auto conn = VARNICA_TRY(library.pool->get());
  return nlohmann::json{
      {"tags", db::count_or_zero(*conn, "SELECT COUNT(*) FROM tags")},
      {"directories", db::count_or_zero(*conn, "SELECT COUNT(*) FROM watch_directories")},
      {"total_images",
       db::count_or_zero(*conn, "SELECT COALESCE(SUM(image_count), 0) FROM watch_directories")}};
}

AppResult<http::Response> list_libraries(const http::Request&, app::AppState& state) {
  const auto& primary = state.libraries.primary();
  auto conn = VARNICA_TRY(primary->pool->get());
  nlohmann::json entries = nlohmann::json::array({VARNICA_TRY(primary_entry(*primary))});
  // The rows are gathered first, so the statement is finished before registered_entry opens
  // connections to other libraries.
  std::vector<MountedLibraryRecord> records;
  {
    auto st = VARNICA_TRY(
        conn->prepare(fmt::format("{} ORDER BY mount_order, created_at", kRecordColumns)));
    for (;;) {
      auto more = st.step();
      // A failed step ends the loop like the last row does, and the rows read so far are still
      // listed.
      if (!more || !*more) break;
      if (auto record = read_record(st)) records.push_back(std::move(*record));
    }
  }
  for (const auto& record : records) entries.push_back(registered_entry(state, record));
  return http::json_response({{"libraries", std::move(entries)}});
}

AppResult<http::Response> get_library_info(const http::Request& request, app::AppState& state) {
  const auto uuid = VARNICA_TRY(http::path_text(request, "uuid"));
  const auto& primary = state.libraries.primary();
  // Answered before the register is searched, since add_library refuses to put the primary library
  // there.
  if (names_primary(state, uuid)) return http::json_response(VARNICA_TRY(primary_entry(*primary)));

  auto conn = VARNICA_TRY(primary->pool->get());
  auto st = VARNICA_TRY(conn->prepare(fmt::format("{} WHERE uuid = ?1", kRecordColumns)));
  st.bind(1, uuid);
  if (!VARNICA_TRY(st.step())) {
    return AppError::not_found(fmt::format("Library '{}' not found", uuid));
  }
  const auto record = read_record(st);
  if (!record) return AppError::internal("Database error: unreadable mounted_libraries row");
  return http::json_response(registered_entry(state, *record));
}

}  // namespace varnica::routes::libraries
