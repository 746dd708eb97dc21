// GET /api/directories, GET /api/directories/{directory_id} and GET
// /api/directories/parents.
#include "routes/directories/library_selection.hpp"
#include "routes/directories/name_order.hpp"
#include "routes/directories/record.hpp"
#include "routes/directories/routes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <vector>

namespace varnica::routes::directories {
namespace {

// The libraries a listing covers: all open ones without `library_id`, else the one named.
AppResult<std::vector<LibraryPtr>> listed_libraries(const app::AppState& state,
                                                    const std::optional<std::string>& id) {
  if (!id) return state.libraries.all_libraries();
  return std::vector<LibraryPtr>{VARNICA_TRY(resolve_request_library(state, id))};
}

server::ClientZone zone_of(const http::Request& request) {
  return server::classify_client_zone(request.peer_ip);
}

// Appends the readable rows of one library; a failed step ends that library's rows.
AppResult<void> append_directories(db::Library& library, std::vector<DirectoryRow>& rows) {
  auto conn = VARNICA_TRY(library.pool->get());
  auto st = VARNICA_TRY(conn->prepare(std::string("SELECT ") + std::string(kDetailColumns) +
                                      std::string(kCountColumns) + " FROM watch_directories"));
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    if (auto row = read_directory_row(st, /*with_counts=*/true)) rows.push_back(std::move(*row));
  }
  return {};
}

}  // namespace

AppResult<http::Response> list_directories(const http::Request& request, app::AppState& state) {
  const auto library_id = VARNICA_TRY(read_library_query(request));
  const auto libraries = VARNICA_TRY(listed_libraries(state, library_id));
  nlohmann::json items = nlohmann::json::array();
  for (const auto& library : libraries) {
    std::vector<DirectoryRow> rows;
    VARNICA_TRY_VOID(append_directories(*library, rows));
    for (const auto& row : rows) items.push_back(directory_to_json(row, *library));
  }
  const auto zone = zone_of(request);
  const bool locked = state.family_mode_locked.load();
  nlohmann::json visible = nlohmann::json::array();
  for (auto& item : items) {
    const Visibility v{item["public_access"].get<bool>(), item["family_safe"].get<bool>(),
                       item["lan_visible"].get<bool>()};
    if (is_directory_visible(v, zone, locked)) visible.push_back(std::move(item));
  }
  std::stable_sort(visible.begin(), visible.end(), directory_name_order);
  return http::json_response({{"directories", std::move(visible)}});
}

AppResult<http::Response> get_directory(const http::Request& request, app::AppState& state) {
  const auto directory_id = VARNICA_TRY(http::path_i64(request, "directory_id"));
  const auto library_id = VARNICA_TRY(read_library_query(request));
  const auto library = VARNICA_TRY(resolve_request_library(state, library_id));
  auto conn = VARNICA_TRY(library->pool->get());
  auto st = VARNICA_TRY(conn->prepare(std::string("SELECT ") + std::string(kDetailColumns) +
                                      " FROM watch_directories WHERE id = ?1"));
  st.bind(1, directory_id);
  if (!VARNICA_TRY(st.step())) return AppError::not_found(std::string(kDirectoryNotFound));
  const auto row = VARNICA_TRY(read_directory_row(st, /*with_counts=*/false));
  if (!is_directory_visible(row.visibility, zone_of(request), state.family_mode_locked.load())) {
    return AppError::not_found(std::string(kDirectoryNotFound));
  }
  return http::json_response(directory_detail_json(row));
}

namespace {

// The children of one library's parents, grouped by parent in byte order of the path; only
// the children the client may see count, and a parent without one is left out.
AppResult<void> append_parents(db::Library& library, server::ClientZone zone, bool locked,
                               nlohmann::json& items) {
  auto conn = VARNICA_TRY(library.pool->get());
  auto st = VARNICA_TRY(conn->prepare(
      "SELECT parent_path, recursive, auto_tag, auto_age_detect, public_access, family_safe, "
      "lan_visible FROM watch_directories "
      "WHERE parent_path IS NOT NULL AND parent_path != '' ORDER BY parent_path"));
  struct Group {
    std::int64_t child_count = 0;
    bool recursive = false, auto_tag = false, auto_age_detect = false;
  };
  std::map<std::string, Group> groups;  // std::string compares bytes, as SQLite's BINARY does
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    if (st.column_type(0) != SQLITE_TEXT) continue;
    bool readable = true;
    auto flag = [&](int col, bool fallback) {
      const int type = st.column_type(col);
      if (type == SQLITE_NULL) return fallback;
      if (type != SQLITE_INTEGER) readable = false;
      return readable && st.get_int64(col) != 0;
    };
    const bool recursive = flag(1, false), auto_tag = flag(2, false),
               auto_age = flag(3, false);
    const Visibility v{flag(4, false), flag(5, true), flag(6, true)};
    if (!readable || !is_directory_visible(v, zone, locked)) continue;
    auto& g = groups[st.get_text(0)];
    ++g.child_count;
    g.recursive = g.recursive || recursive;
    g.auto_tag = g.auto_tag || auto_tag;
    g.auto_age_detect = g.auto_age_detect || auto_age;
  }
  for (const auto& [path, g] : groups) {
    items.push_back({{"auto_age_detect", g.auto_age_detect},
                     {"auto_tag", g.auto_tag},
                     {"child_count", g.child_count},
                     {"library_id", library.uuid},
                     {"library_name", library.name},
                     {"path", path},
                     {"recursive", g.recursive}});
  }
  return {};
}

}  // namespace

AppResult<http::Response> list_parent_directories(const http::Request& request,
                                                  app::AppState& state) {
  const auto library_id = VARNICA_TRY(read_library_query(request));
  const auto libraries = VARNICA_TRY(listed_libraries(state, library_id));
  const auto zone = zone_of(request);
  const bool locked = state.family_mode_locked.load();
  nlohmann::json items = nlohmann::json::array();
  for (const auto& library : libraries) {
    VARNICA_TRY_VOID(append_parents(*library, zone, locked, items));
  }
  return http::json_response({{"parents", std::move(items)}});
}

}  // namespace varnica::routes::directories
