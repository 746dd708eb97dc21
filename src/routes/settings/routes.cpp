/*
 * Binds the general settings handlers to their methods and full paths under /api/settings. Each
 * handler is wrapped by with_state together with the shared application state, which is how a
 * plain function taking a request and a state becomes a route. The add-on and SVP settings share
 * the path prefix but are registered by their own functions, which build_router calls right after
 * this one.
 */
#include "routes/settings/routes.hpp"

#include "routes/state_handler.hpp"

namespace varnica::routes::settings {

// Called while the route table is being built. A new handler declared in routes.hpp is reachable
// only once it has a line here.
void register_settings_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  router.get("/api/settings", with_state(state, get_settings));
  router.post("/api/settings", with_state(state, post_settings));
  router.get("/api/settings/family-mode", with_state(state, get_family_mode));
  router.post("/api/settings/family-mode", with_state(state, configure_family_mode));
  router.post("/api/settings/family-mode/lock", with_state(state, lock_family_mode));
  router.post("/api/settings/family-mode/unlock", with_state(state, unlock_family_mode));
  router.get("/api/settings/saved-searches", with_state(state, list_saved_searches));
  router.post("/api/settings/saved-searches", with_state(state, create_saved_search));
  // The name in braces is a path parameter; the handler has to look it up under the same name.
  router.del("/api/settings/saved-searches/{search_id}", with_state(state, delete_saved_search));
  router.get("/api/settings/video-playback", with_state(state, get_video_playback));
  router.post("/api/settings/video-playback", with_state(state, post_video_playback));
  router.get("/api/settings/util/dimensions", with_state(state, media_dimensions));
  router.post("/api/settings/transcode/play", with_state(state, transcode_play));
  router.post("/api/settings/transcode/stop", with_state(state, transcode_stop));
  // Takes two path parameters, the session's id and a single file name within its folder.
  router.get("/api/settings/transcode/stream/{stream_id}/{filename}",
             with_state(state, transcode_stream));
  router.post("/api/settings/optical-flow/stop", with_state(state, optical_flow_stop));
  router.post("/api/settings/video-info", with_state(state, video_info));
  router.post("/api/settings/audio-gain", with_state(state, audio_gain));
  router.get("/api/settings/auto-tagger", with_state(state, get_auto_tagger_settings));
  router.post("/api/settings/auto-tagger", with_state(state, post_auto_tagger_settings));
}

}  // namespace varnica::routes::settings
