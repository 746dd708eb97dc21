// The settings routes under /api/settings: the whole settings file, family mode, saved
// searches, video playback and the media dimensions. Handlers are synchronous and run on the
// blocking pool; each reads the settings file anew and writes it through the one settings
// writer (sections.hpp).
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::settings {

// The stored settings merged over the defaults, without `jwt_secret` and without
// `family_mode`.`pin_hash`.
nlohmann::json settings_view(const nlohmann::json& stored);

// GET and POST /api/settings. POST merges an object body over the stored file; a member
// `family_mode` is ignored unless the client is on the local host.
AppResult<http::Response> get_settings(const http::Request& request, app::AppState& state);
AppResult<http::Response> post_settings(const http::Request& request, app::AppState& state);

// /api/settings/family-mode: status, configure (local host only), lock, unlock (PIN, with
// the per-address lock-out).
AppResult<http::Response> get_family_mode(const http::Request& request, app::AppState& state);
AppResult<http::Response> configure_family_mode(const http::Request& request, app::AppState& state);
AppResult<http::Response> lock_family_mode(const http::Request& request, app::AppState& state);
AppResult<http::Response> unlock_family_mode(const http::Request& request, app::AppState& state);

// /api/settings/saved-searches: list, create, delete by id.
AppResult<http::Response> list_saved_searches(const http::Request& request, app::AppState& state);
AppResult<http::Response> create_saved_search(const http::Request& request, app::AppState& state);
AppResult<http::Response> delete_saved_search(const http::Request& request, app::AppState& state);

// Turns an older `video_playback`.`native_video_enabled` into `desktop_player_mode` (and
// writes a missing or invalid mode); a failed write is only logged.
void migrate_desktop_player_mode(const std::filesystem::path& root);
// GET and POST /api/settings/video-playback.
AppResult<http::Response> get_video_playback(const http::Request& request, app::AppState& state);
AppResult<http::Response> post_video_playback(const http::Request& request, app::AppState& state);

// GET /api/settings/util/dimensions?file_path=...: width, height (and a video's fps) of a
// file inside a watched directory.
AppResult<http::Response> media_dimensions(const http::Request& request, app::AppState& state);

// POST /api/settings/transcode/play: stops every transcode, starts one of a watched file and
// answers its stream URL once the first segment exists. POST .../transcode/stop and
// .../optical-flow/stop end every session. GET .../transcode/stream/{stream_id}/{filename}
// serves one plain-named regular file of a session's folder.
AppResult<http::Response> transcode_play(const http::Request& request, app::AppState& state);
AppResult<http::Response> transcode_stop(const http::Request& request, app::AppState& state);
AppResult<http::Response> optical_flow_stop(const http::Request& request, app::AppState& state);
AppResult<http::Response> transcode_stream(const http::Request& request, app::AppState& state);

// POST /api/settings/video-info: codec, size, duration, pixel format and frame rates of a
// watched video's first video stream. POST /api/settings/audio-gain: the attenuation for its
// audio peak, or null.
AppResult<http::Response> video_info(const http::Request& request, app::AppState& state);
AppResult<http::Response> audio_gain(const http::Request& request, app::AppState& state);

// GET and POST /api/settings/auto-tagger: the Auto Tagger's model, device and thresholds.
// POST checks and stores them (thresholds clamped into 0 to 1) and restarts the running
// sidecar, which reads them only at start, before it answers.
AppResult<http::Response> get_auto_tagger_settings(const http::Request& request,
                                                   app::AppState& state);
AppResult<http::Response> post_auto_tagger_settings(const http::Request& request,
                                                    app::AppState& state);

// Registers every route above on `router` at its full path.
void register_settings_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::settings
