// GET /api/directories, GET /api/directories/{directory_id} and GET
// /api/directories/parents.
#include "routes/directories/library_selection.hpp"
#include "routes/directories/routes.hpp"
#include "services/directories/name_order.hpp"
#include "services/directories/record.hpp"
#include "services/directories/store.hpp"
#include "services/task_queue/queue_admin.hpp"
#include "services/task_queue/task_store.hpp"

#include <algorithm>
#include <vector>

namespace varnica::routes::directories {
namespace {

// The libraries a listing covers: all open ones without `library_id`, else the one named.
AppResult<std::vector<LibraryPtr>> listed_libraries(const app::AppState& state,
                                                    const std::optional<std::string>& id) {
  // Only an absent id covers several libraries. The text "primary" counts as a named library and
  // gives a list of one, and an unknown id fails the request with NotFound instead of giving an
  // empty listing.
  if (!id) return state.libraries.all_libraries();
  return std::vector<LibraryPtr>{VARNICA_TRY(resolve_request_library(state, id))};
}

services::access::ClientZone zone_of(const http::Request& request) {
  return services::access::classify_client_zone(request.peer_ip);
}

}  // namespace

AppResult<http::Response> list_directories(const http::Request& request, app::AppState& state) {
  const auto library_id = VARNICA_TRY(read_library_query(request));
  const auto libraries = VARNICA_TRY(listed_libraries(state, library_id));
  const auto& queue = *state.libraries.primary();
  // Pending tag tasks are counted once, from the primary library, which holds the queue for the
  // directories of every library.
  const auto pending = VARNICA_TRY(services::task_queue::count_pending_tag_tasks(queue));
  const auto zone = zone_of(request);
  // Zone and lock are read once before the loops, so all rows of one answer are judged by the same
  // state even if the lock is switched meanwhile.
  const bool locked = state.family_mode_locked.load();
  // Hidden rows are dropped before their record is made: it looks at the disk.
  nlohmann::json visible = nlohmann::json::array();
  for (const auto& library : libraries) {
    // A directory id is looked up within its own library, so the count needs the library's queue
    // key beside the row id.
    const std::string key = services::task_queue::queue_library_key(library->uuid, queue);
    for (const auto& row : VARNICA_TRY(list_directory_rows(*library))) {
      if (!is_directory_visible(row.visibility, zone, locked)) continue;
      visible.push_back(directory_to_json(row, *library, pending.of(key, row.id)));
    }
  }
  // Sorting waits until all libraries are merged. Being stable, it leaves records that compare
  // equal in library order, then in row order.
  std::stable_sort(visible.begin(), visible.end(), directory_name_order);
  return http::json_response({{"directories", std::move(visible)}});
}

AppResult<http::Response> get_directory(const http::Request& request, app::AppState& state) {
  const auto directory_id = VARNICA_TRY(http::path_i64(request, "directory_id"));
  const auto library_id = VARNICA_TRY(read_library_query(request));
  const auto library = VARNICA_TRY(resolve_request_library(state, library_id));
  const auto row = VARNICA_TRY(read_directory_detail(*library, directory_id));
  // The row must be read first, since its visibility decides. A hidden directory then gets the
  // same NotFound text as an unknown one.
  if (!is_directory_visible(row.visibility, zone_of(request), state.family_mode_locked.load())) {
    return AppError::not_found(std::string(kDirectoryNotFound));
  }
  return http::json_response(directory_detail_json(row));
}

AppResult<http::Response> list_parent_directories(const http::Request& request,
                                                  app::AppState& state) {
  const auto library_id = VARNICA_TRY(read_library_query(request));
  const auto libraries = VARNICA_TRY(listed_libraries(state, library_id));
  const auto zone = zone_of(request);
  const bool locked = state.family_mode_locked.load();
  // Starts as an array because a default json value is null: with no groups the answer still holds
  // an empty list.
  nlohmann::json items = nlohmann::json::array();
  for (const auto& library : libraries) {
    // Zone and lock go into the query, so no filter follows here. Groups are not merged across
    // libraries: a path watched in two gives two items, told apart by library_id. One failed read
    // fails the whole request.
    for (const auto& g : VARNICA_TRY(list_parent_groups(*library, zone, locked))) {
      items.push_back({{"auto_age_detect", g.auto_age_detect},
                       {"auto_tag", g.auto_tag},
                       {"child_count", g.child_count},
                       {"library_id", library->uuid},
                       {"library_name", library->name},
                       {"path", g.path},
                       {"recursive", g.recursive}});
    }
  }
  return http::json_response({{"parents", std::move(items)}});
}

}  // namespace varnica::routes::directories
