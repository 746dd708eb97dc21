/*
 * Stores and returns how far a viewer has got in a video. Requests name the video by an image id
 * in the path and, optionally, a library and directory in the query; the readers turn these into a
 * Locator and the save body into a SavePosition. The routes pass them with the viewer to the
 * history service, and `answer` turns its result or error into the response.
 */
#include "routes/watch_history/routes.hpp"

#include "app/state.hpp"
#include "http/readers.hpp"
#include "services/watch_history.hpp"

namespace varnica::routes::watch_history {
namespace {

namespace history = services::watch_history;

AppResult<http::Response> answer(AppResult<nlohmann::json> result) {
  if (!result) return result.error();
  return http::json_response(*result);
}

services::Viewer viewer_of(const http::Request& request, const app::AppState& state) {
  return services::Viewer::of(request.peer_ip, state.family_mode_locked.load());
}

// Both parts are optional and stay empty when absent, but a value that cannot be read ends the
// request with the reader's error.
http::Read<history::Locator> read_locator(const http::Request& request) {
  const http::QueryReader reader(request);
  history::Locator l;
  auto library = reader.optional_text("library_id");
  if (!library) return library.error();
  auto directory = reader.optional_i64("directory_id");
  if (!directory) return directory.error();
  l.library_id = std::move(*library);
  l.directory_id = *directory;
  return l;
}

// The save body; `position` stands for `playback_position`, and both at once are refused.
http::Read<history::SavePosition> read_save_body(const http::Request& request) {
  auto body = http::JsonFields::from(request);
  if (!body) return body.error();
  // Tests for the keys, not their values, so {"position": null, "playback_position": 5} is refused
  // too.
  if (body->object().contains("playback_position") && body->object().contains("position"))
    return http::json_shape_refusal("duplicate field `playback_position`");
  history::SavePosition s;
  // Reads whichever name was sent: {"position": 42.5} and {"playback_position": 42.5} both give
  // 42.5. With neither, the read under the second name yields nothing and the position becomes 0.0
  // below.
  auto position = body->optional_f64(body->object().contains("position") ? "position" : "playback_position");
  if (!position) return position.error();
  auto duration = body->optional_f64("duration");
  if (!duration) return duration.error();
  auto directory = body->optional_i64("directory_id");
  if (!directory) return directory.error();
  auto library = body->optional_text("library_id");
  if (!library) return library.error();
  s.playback_position = position->value_or(0.0);
  // From here on a missing duration looks the same as a sent 0, while directory and library keep
  // the difference.
  s.duration = duration->value_or(0.0);
  s.directory_id = *directory;
  s.library_id = std::move(*library);
  return s;
}

// Shared by the routes that need no body. `f` is called before this returns, so the callers'
// lambdas may capture the request by reference.
template <class F>
AppResult<http::Response> with_locator(const http::Request& request, F&& f) {
  const auto image_id = VARNICA_TRY(http::path_i64(request, "image_id"));
  const auto locator = VARNICA_TRY(read_locator(request));
  return answer(f(image_id, locator));
}

}  // namespace

http::Router watch_history_routes(std::shared_ptr<app::AppState> state) {
  http::Router r;
  r.get("/continue-watching", [state](const http::Request& q) -> AppResult<http::Response> {
    const auto limit = VARNICA_TRY(http::QueryReader(q).optional_i64("limit"));
    return answer(history::continue_watching(state->libraries, viewer_of(q, *state), limit));
  });
  r.del("/", [state](const http::Request&) { return answer(history::clear_watch_history(state->libraries)); });
  r.post("/{image_id}", [state](const http::Request& q) -> AppResult<http::Response> {
    const auto image_id = VARNICA_TRY(http::path_i64(q, "image_id"));
    // The query and the body can both name a library and directory. They are passed on separately,
    // without being merged here.
    const auto locator = VARNICA_TRY(read_locator(q));
    const auto body = VARNICA_TRY(read_save_body(q));
    return answer(history::save_watch_position(state->libraries, viewer_of(q, *state), image_id, locator, body));
  });
  r.get("/{image_id}", [state](const http::Request& q) {
    return with_locator(q, [&](std::int64_t id, const history::Locator& l) {
      return history::get_watch_position(state->libraries, viewer_of(q, *state), id, l);
    });
  });
  r.del("/{image_id}", [state](const http::Request& q) {
    return with_locator(q, [&](std::int64_t id, const history::Locator& l) {
      return history::delete_watch_position(state->libraries, viewer_of(q, *state), id, l);
    });
  });
  return r;
}

}  // namespace varnica::routes::watch_history
