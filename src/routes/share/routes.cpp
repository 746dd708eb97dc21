/*
 * Lets a host share one picture through a token and keeps the guests' playback in step with the
 * host. Creating a share checks the picture and stores a session with its own broadcast channel
 * under a random token; later handlers find it by the token in the path. A sync stores the new
 * playback state and then sends it over the channel, while the event stream subscribes to that
 * channel and greets the guest with the stored state. Handlers that read the picture work on a
 * session copy through at_session_address, because its address can change while they run.
 */
#include "routes/share/routes.hpp"

#include "app/state.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "http/readers.hpp"
#include "routes/event_stream.hpp"
#include "routes/images/lookup.hpp"
#include "routes/images/media_file.hpp"
#include "services/host_name.hpp"
#include "services/listing/list_item.hpp"
#include "services/local_ip.hpp"
#include "services/share/sessions.hpp"
#include "services/share/shared_image.hpp"

namespace varnica::routes::share {
namespace {

using services::share::ShareSession;
constexpr std::string_view kTarget = "varnica_lib::routes::share";

std::string now_text() {
  return services::rfc3339_utc(std::chrono::system_clock::now());
}

// Copies the session inside the table's read callback, so callers can do slow work such as
// database reads without holding a reference into the table. The copy shares the channel pointer
// with the stored session, and an unknown token becomes the share's not-found error.
AppResult<ShareSession> copy_session(app::AppState& state, const std::string& token) {
  ShareSession copy;
  if (!state.share_sessions->sessions.read(token, [&](const ShareSession& s) { copy = s; }))
    return services::share::share_not_found(token);
  return copy;
}

// Runs `answer` on a copy of the session, again when the session's picture moved to another
// address meanwhile (a folder's pictures moving into the main database): what was read at the
// old address may be another picture's. Ends with 404 once the session is gone.
template <class F>
auto at_session_address(app::AppState& state, const std::string& token, F&& answer)
    -> decltype(answer(std::declval<const ShareSession&>())) {
  ShareSession session = VARNICA_TRY(copy_session(state, token));
  for (;;) {
    // The answer, or its error, is held back until the address has been read again. If the session
    // said directory 3, image 10 before and directory 1, image 57 after, the result for 10 is
    // dropped and the call repeats with 57. So `answer` may run several times and must not have
    // effects that repeating would spoil.
    auto answered = answer(session);
    ShareSession now = VARNICA_TRY(copy_session(state, token));
    if (now.image_id == session.image_id && now.directory_id == session.directory_id) {
      return answered;
    }
    session = std::move(now);
  }
}

// The shared picture's library while it is mounted.
std::shared_ptr<db::Library> session_library(app::AppState& state, const ShareSession& session) {
  return state.libraries.get_library(session.library_id);
}

AppResult<http::Response> create_session(const http::Request& req, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  const std::int64_t image_id = VARNICA_TRY(body.i64("image_id"));
  const auto given_directory = VARNICA_TRY(body.optional_i64("directory_id"));
  const auto library_id = VARNICA_TRY(body.optional_text("library_id"));
  // Checked per peer address once the body has been read, so a malformed request is refused before
  // it reaches the limiter, and a limited one before any library lookup.
  VARNICA_TRY_VOID(state.share_sessions->create_limiter.check(req.peer_ip));

  // A share hands the file to anyone with the link, so it may only name an image that
  // exists in a directory its creator can see.
  const auto library = VARNICA_TRY(images::resolve_library(state, library_id));
  const auto picture = VARNICA_TRY(services::share::shareable_picture(
      *library, images::viewer_of(req, state), image_id, given_directory));

  ShareSession session;
  auto token = random_uuid_v4();
  if (!token) return AppError::internal("No random bytes available for a share token");
  session.token = *token;
  session.library_id = library->uuid;
  session.image_id = image_id;
  // The directory comes from the checked picture, not from the request, where it may be absent.
  session.directory_id = picture.directory_id;
  session.created_at = now_text();
  session.playback_state.updated_at = session.created_at;
  session.created_by_ip = req.peer_ip;
  // Set before the session is inserted: sync_playback and stream_events use the channel without
  // testing it for null.
  session.channel =
      std::make_shared<services::BroadcastChannel>(services::share::kShareChannelCapacity);
  // Inserted before the check that follows: a move that comes later finds this session and rebinds
  // it, and one that came earlier is caught by still_shows. Checking first would leave a gap
  // between the two.
  state.share_sessions->sessions.insert(session.token, session);
  // The picture's folder may have moved its pictures to new addresses since the check, after
  // rebinding the shares it found: this one is checked again, so it never names another.
  if (!services::share::still_shows(*library, picture.directory_id, image_id, picture.file_hash)) {
    ShareSession dropped;
    state.share_sessions->sessions.take(session.token, dropped);
    return AppError::not_found(std::string(services::images::kImageNotFound));
  }
  log_info(kTarget, "[Share] Created session for image " + std::to_string(image_id) + " from " +
                        req.peer_ip);
  // The stream path repeats the playlist pattern of register_share_routes, so the two must change
  // together.
  return http::json_response({{"share_url", "/share/" + session.token},
                              {"stream_url", "/api/share/" + session.token + "/hls/playlist.m3u8"},
                              {"token", session.token}});
}

AppResult<http::Response> get_info(const http::Request& req, app::AppState& state) {
  const std::string token = VARNICA_TRY(http::path_text(req, "token"));
  return at_session_address(
      state, token, [&](const ShareSession& session) -> AppResult<http::Response> {
        const auto& p = session.playback_state;
        // An unmounted library still gives an answer, with a null image. A failing picture lookup
        // returns from the lambda only, so at_session_address can still discard that error and
        // retry when the picture has moved.
        const auto library = session_library(state, session);
        return http::json_response(
            {{"created_at", session.created_at},
             {"created_by_ip", session.created_by_ip},
             {"directory_id", session.directory_id},
             {"image", library ? VARNICA_TRY(services::share::shared_image(
                                     *library, session.directory_id, session.image_id))
                               : nlohmann::json(nullptr)},
             {"image_id", session.image_id},
             {"library_id", session.library_id},
             {"playback_state",
              {{"current_time", services::listing::finite_or_null(p.current_time)},
               {"is_playing", p.is_playing},
               {"updated_at", p.updated_at}}},
             {"token", session.token}});
      });
}

AppResult<http::Response> delete_session(const http::Request& req, app::AppState& state) {
  const std::string token = VARNICA_TRY(http::path_text(req, "token"));
  ShareSession removed;
  if (!state.share_sessions->sessions.take(token, removed))
    return services::share::share_not_found(token);
  const std::int64_t image_id = removed.image_id;
  removed = ShareSession{};  // drops the channel: the guests' streams end
  // The token is the guests' credential: the log names the shared image instead.
  log_info(kTarget, "[Share] Deleted session for image " + std::to_string(image_id));
  return http::json_response({{"success", true}});
}

AppResult<http::Response> sync_playback(const http::Request& req, app::AppState& state) {
  const std::string token = VARNICA_TRY(http::path_text(req, "token"));
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  const bool is_playing = VARNICA_TRY(body.boolean("is_playing"));
  const auto current_time = VARNICA_TRY(body.optional_f64("current_time"));
  if (!current_time) return http::json_shape_refusal("missing field `current_time`");
  // The host's playback rate, when it sends one, travels to the guests as it is.
  const auto speed = VARNICA_TRY(body.optional_f64("speed"));
  // One timestamp serves both the stored state and the event, so the two agree.
  const std::string timestamp = now_text();
  std::shared_ptr<services::BroadcastChannel> channel;
  // The channel pointer is copied out and used after the callback, so sending happens outside the
  // table access and the channel stays alive even if the session is deleted in between. The rate
  // is not written to the session; guests get it from the event.
  if (!state.share_sessions->sessions.write(token, [&](ShareSession& s) {
        s.playback_state = {is_playing, *current_time, timestamp};
        channel = s.channel;
      }))
    return services::share::share_not_found(token);
  channel->send(services::share::playback_event("playback_sync", is_playing, *current_time,
                                                timestamp, speed));
  return http::json_response({{"success", true}});
}

AppResult<http::Response> stream_events(const http::Request& req, app::AppState& state) {
  const std::string token = VARNICA_TRY(http::path_text(req, "token"));
  std::optional<services::Subscription> subscription;
  bool is_playing = false;
  double current_time = 0;
  // Subscribing and reading the state in one callback leaves no gap. With 12.0 stored, a sync to
  // 30.0 that writes after this read also sends after it, so the guest gets the greeting with 12.0
  // and then the event with 30.0. If the write came first, the greeting already has 30.0 and the
  // event may repeat it.
  if (!state.share_sessions->sessions.read(token, [&](const ShareSession& s) {
        subscription.emplace(s.channel->subscribe());
        is_playing = s.playback_state.is_playing;
        current_time = s.playback_state.current_time;
      }))
    return services::share::share_not_found(token);
  SseOptions options;
  options.keep_alive = std::nullopt;
  // The position is the last one synced, while the timestamp is the moment of connecting.
  options.greeting =
      services::share::playback_event("connected", is_playing, current_time, now_text());
  options.on_lag = [](std::uint64_t missed) {
    log_warn(kTarget, "[Share SSE] Subscriber lagged by " + std::to_string(missed) + " events");
  };
  return sse_response(std::move(*subscription), std::move(options));
}

AppResult<http::Response> get_playlist(const http::Request& req, app::AppState& state) {
  const std::string token = VARNICA_TRY(http::path_text(req, "token"));
  const double duration = VARNICA_TRY(
      at_session_address(state, token, [&](const ShareSession& session) -> AppResult<double> {
        const auto library = session_library(state, session);
        // No mounted library means a duration of 0 instead of an error, so the guest still gets a
        // playlist.
        return library ? services::share::shared_image_duration(*library, session.directory_id,
                                                                session.image_id)
                       : 0;
      }));
  http::Response r = http::text_response(200, services::share::share_playlist(duration));
  r.headers.set("content-type", "application/vnd.apple.mpegurl");
  // The duration is looked up for each request, so a cache has to ask again before it reuses an
  // older playlist.
  r.headers.set("cache-control", "no-cache");
  return r;
}

// The file as the image's records name it now (no version pinned), with byte ranges.
AppResult<http::Response> serve_media(const http::Request& req, app::AppState& state) {
  const std::string token = VARNICA_TRY(http::path_text(req, "token"));
  // A response built at the old address is dropped and built again at the new one, so a move does
  // not hand the guest another picture's file.
  return at_session_address(
      state, token, [&](const ShareSession& session) -> AppResult<http::Response> {
        const images::ImageQuery query{session.library_id, session.directory_id, std::nullopt};
        return images::serve_media_file(state, session.image_id, query, req);
      });
}

AppResult<http::Response> network_info(const http::Request&, app::AppState& state) {
  const auto hostname = services::host_name();
  const auto ip = services::detect_local_ip(state.local_ip_probe_address);
  return http::json_response(
      {{"hostname", hostname ? nlohmann::json(*hostname) : nlohmann::json(nullptr)},
       {"local_ip", ip ? nlohmann::json(*ip) : nlohmann::json(nullptr)},
       {"port", state.port},
       {"serves_local_network", state.serves_local_network.load()}});
}

}  // namespace

void register_share_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  using Fn = AppResult<http::Response> (*)(const http::Request&, app::AppState&);
  auto bind = [&](Fn fn) -> http::Handler {
    // The inner lambda copies the shared pointer, so the state lives as long as a handler does.
    // The outer one captures by reference, which is enough because it is used only during this
    // call.
    return [state, fn](const http::Request& r) { return fn(r, *state); };
  };
  router.post("/api/share/create", bind(create_session));
  router.get("/api/share/network-info", bind(network_info));
  router.get("/api/share/{token}/info", bind(get_info));
  router.del("/api/share/{token}", bind(delete_session));
  router.post("/api/share/{token}/sync", bind(sync_playback));
  router.get("/api/share/{token}/events", bind(stream_events));
  router.get("/api/share/{token}/hls/playlist.m3u8", bind(get_playlist));
  router.get("/api/share/{token}/hls/media", bind(serve_media));
}

}  // namespace varnica::routes::share
