// The cast routes: /api/cast (receivers, play, control, stop, the status event stream), the
// media route /api/cast-media/{media_id}/file/{filename} that receivers fetch, and the cast
// settings under /api/settings/cast. Handlers are synchronous and run on the blocking pool;
// the status stream's body ticks on its connection's strand and polls on the pool.
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::cast {

AppResult<http::Response> get_cast_devices(const http::Request& request, app::AppState& state);
AppResult<http::Response> refresh_cast_devices(const http::Request& request, app::AppState& state);
AppResult<http::Response> cast_play(const http::Request& request, app::AppState& state);
AppResult<http::Response> cast_control(const http::Request& request, app::AppState& state);
AppResult<http::Response> cast_stop(const http::Request& request, app::AppState& state);
AppResult<http::Response> serve_cast_media(const http::Request& request, app::AppState& state);

// GET and POST /api/settings/cast, POST /api/settings/cast/install.
AppResult<http::Response> get_cast_settings(const http::Request& request, app::AppState& state);
AppResult<http::Response> update_cast_settings(const http::Request& request, app::AppState& state);
AppResult<http::Response> install_cast_addon(const http::Request& request, app::AppState& state);

// Registers the routes above and GET /api/cast/status (server-sent events).
void register_cast_routes(http::Router& router, const std::shared_ptr<app::AppState>& state);

}  // namespace varnica::routes::cast
