// The add-on routes under /api/addons: the list and single records, start and stop, and the
// install, update and uninstall of an add-on. Handlers are synchronous and run on the
// blocking pool; install and update wait for pip (minutes) before they answer.
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::addons {

// GET /api/addons and GET /api/addons/{addon_id}.
AppResult<http::Response> list_addons(const http::Request& request, app::AppState& state);
AppResult<http::Response> get_addon(const http::Request& request, app::AppState& state);
// POST /api/addons/{addon_id}/start and /stop.
AppResult<http::Response> start_addon_handler(const http::Request& request, app::AppState& state);
AppResult<http::Response> stop_addon_handler(const http::Request& request, app::AppState& state);
// POST /api/addons/{addon_id}/install, /update and /uninstall.
AppResult<http::Response> install_addon_handler(const http::Request& request, app::AppState& state);
AppResult<http::Response> update_addon(const http::Request& request, app::AppState& state);
AppResult<http::Response> uninstall_addon(const http::Request& request, app::AppState& state);
// POST /api/addons/{addon_id}/install/cancel: asks a running LADA installation to stop.
AppResult<http::Response> cancel_addon_install(const http::Request& request, app::AppState& state);
// POST /api/addons/{addon_id}/probe: a fresh readiness of the restoration add-on.
AppResult<http::Response> probe_addon_handler(const http::Request& request, app::AppState& state);

// Registers every route above on `router` at its full path.
void register_addon_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::addons
