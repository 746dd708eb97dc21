// GET /api/libraries and GET /api/libraries/{uuid}: the primary library and the register's
// rows, each with its statistics.
#include "app/state.hpp"
#include "http/readers.hpp"
#include "routes/library_mounts/routes.hpp"
#include "services/libraries/register.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::library_mounts {
namespace svc = services::libraries;

namespace {

nlohmann::json counts_json(const svc::LibraryCounts& c) {
  return {{"tags", c.tags}, {"directories", c.directories}, {"total_images", c.total_images}};
}

// Builds the same shape for the listing and for a single library. Keys without a value are sent as
// null instead of being dropped, so stats is null when the entry carries no counts.
nlohmann::json entry_json(const svc::LibraryEntry& e) {
  nlohmann::json out{{"uuid", e.uuid},
                     {"name", e.name},
                     {"path", e.path},
                     {"is_primary", e.is_primary},
                     {"mounted", e.mounted},
                     {"accessible", e.accessible},
                     {"auto_mount", e.auto_mount},
                     {"stats", e.stats ? counts_json(*e.stats) : nlohmann::json(nullptr)}};
  // The primary library's entry lacks these two keys altogether, whereas a further library without
  // a recorded mount time has last_mounted_at as null.
  if (!e.is_primary) {
    out["last_mounted_at"] =
        e.last_mounted_at ? nlohmann::json(*e.last_mounted_at) : nlohmann::json(nullptr);
    out["created_at"] = e.created_at;
  }
  return out;
}

}  // namespace

AppResult<http::Response> list_libraries(const http::Request&, app::AppState& state) {
  nlohmann::json entries = nlohmann::json::array();
  // An error from the service returns from the handler here, before any entry is added.
  for (const auto& e : VARNICA_TRY(svc::list_libraries(state.libraries)))
    entries.push_back(entry_json(e));
  return http::json_response({{"libraries", std::move(entries)}});
}

// An error from the lookup becomes the response; entry_json sees only an entry that was found.
AppResult<http::Response> get_library_info(const http::Request& request, app::AppState& state) {
  const auto uuid = VARNICA_TRY(http::path_text(request, "uuid"));
  return http::json_response(entry_json(VARNICA_TRY(svc::library_info(state.libraries, uuid))));
}

}  // namespace varnica::routes::library_mounts
