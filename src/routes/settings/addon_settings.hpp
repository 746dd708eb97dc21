// The settings routes of two add-ons: the age detector's install, flag and status under
// /api/settings/age-detection, and under /api/settings/whisper the subtitle settings, the
// install and the relays of subtitle jobs to the running sidecar. Handlers are synchronous
// and run on the blocking pool; an install holds its request for the whole pip run, and the
// event route's body streams for as long as the sidecar's stream lasts.
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::settings {

// Runs a blocking step of a route; an exception out of it is Internal "Task join error: {}".
template <class T>
AppResult<T> blocking_job(const std::function<AppResult<T>()>& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return AppError::internal(std::string("Task join error: ") + e.what());
  }
}

// Installs the add-on `id` through the add-on manager (refused while another change of its
// files runs); an installer failure is Internal "{failure_prefix}{message}".
AppResult<void> install_through_manager(app::AppState& state, std::string_view id,
                                        std::string_view failure_prefix);

// POST /api/settings/age-detection/install, POST .../toggle, GET .../status.
AppResult<http::Response> install_age_detection(const http::Request& request, app::AppState& state);
AppResult<http::Response> toggle_age_detection(const http::Request& request, app::AppState& state);
AppResult<http::Response> age_detection_status(const http::Request& request, app::AppState& state);

// GET and POST /api/settings/whisper (the section, with the add-on's state on GET), POST
// .../install (nothing to do when installed), .../generate, .../stop, GET
// .../vtt/{stream_id}/subtitles.vtt and .../events/{stream_id}.
AppResult<http::Response> get_whisper_settings(const http::Request& request, app::AppState& state);
AppResult<http::Response> post_whisper_settings(const http::Request& request, app::AppState& state);
AppResult<http::Response> install_whisper(const http::Request& request, app::AppState& state);
AppResult<http::Response> generate_subtitles(const http::Request& request, app::AppState& state);
AppResult<http::Response> stop_subtitles(const http::Request& request, app::AppState& state);
AppResult<http::Response> subtitle_vtt(const http::Request& request, app::AppState& state);
AppResult<http::Response> subtitle_events(const http::Request& request, app::AppState& state);

// Whether `language` may name subtitles: empty (detected) or like "ja", "pt-BR", "zh_Hant".
bool is_subtitle_language(std::string_view language);

// The /api/settings/whisper routes of register_addon_settings_routes.
void register_whisper_routes(http::Router& router, const std::shared_ptr<app::AppState>& state);

// Registers every route above on `router` at its full path.
void register_addon_settings_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::settings
