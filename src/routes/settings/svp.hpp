// The SVP routes under /api/settings/svp: the `svp` settings section with the add-on's state
// and the presets; the play, stop and stream relays of the sidecar's HLS path, which pass the
// process-wide transition gate; the proxy of the sidecar's processing sessions, whose open
// request gets the SVP Manager's graph snapshot; and web videos downloaded by yt-dlp for SVP
// playback. Handlers are synchronous and run on the blocking pool; a relay blocks for as long
// as the sidecar takes (a start of the sidecar included).
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::settings {

inline constexpr std::string_view kSvpAddon = "svp";

// The refusal of a `custom_super`, `custom_analyse` or `custom_smooth` member of `body` that
// is not null, "" or at most 2048 of the characters SVPflow parameters use (letters,
// digits, blanks and "_:{}[],.-"): the sidecar writes them into a script it runs.
std::optional<AppError> svp_parameter_refusal(const nlohmann::json& body);

// GET /api/settings/svp: the section with "status" and "presets". POST: checks the shader,
// clamps the target frame rate and the custom parameters' characters, and stores the body.
AppResult<http::Response> get_svp_settings(const http::Request& request, app::AppState& state);
AppResult<http::Response> update_svp_settings(const http::Request& request, app::AppState& state);

// POST /api/settings/svp/play, POST .../stop and GET .../stream/{stream_id}/{filename}.
AppResult<http::Response> play_svp_stream(const http::Request& request, app::AppState& state);
AppResult<http::Response> stop_svp_streams(const http::Request& request, app::AppState& state);
AppResult<http::Response> proxy_svp_stream_file(const http::Request& request, app::AppState& state);

// ANY /api/settings/svp/sessions (POST opens a session with the current graph snapshot) and
// ANY /api/settings/svp/sessions/{*path}.
AppResult<http::Response> open_svp_session(const http::Request& request, app::AppState& state);
AppResult<http::Response> proxy_svp_session_path(const http::Request& request,
                                                 app::AppState& state);

// POST /api/settings/svp/web/play, GET .../web/status/{download_id}, GET .../web/drm-check.
AppResult<http::Response> start_web_play(const http::Request& request, app::AppState& state);
AppResult<http::Response> get_web_download_status(const http::Request& request,
                                                  app::AppState& state);
AppResult<http::Response> check_web_drm(const http::Request& request, app::AppState& state);

// Registers every route above on `router` at its full path.
void register_svp_routes(http::Router& router, const std::shared_ptr<app::AppState>& state);

}  // namespace varnica::routes::settings
