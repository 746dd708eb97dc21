/*
 * Runs a cast from start to end: it picks a stream the receiver can play, tells the cast add-on to
 * play it, and keeps the resulting state for status and control. play() releases the earlier
 * media, has prepare_stream make an SVP stream, a transcode or a registered file, and stores the
 * outcome once the add-on accepts it. control(), stop() and status_tick() then change that state.
 * state_mutex_ covers short reads and writes of the state and is not held during add-on requests,
 * while play_guard_ keeps one play() at a time.
 */
#include "playback/cast/service.hpp"

#include "app/settings.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "http/static_files.hpp"
#include "playback/cast/direct_play.hpp"
#include "services/http_client.hpp"
#include "services/transcode/manager.hpp"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace varnica::playback::cast {
namespace {

using nlohmann::json;
namespace task_queue = services::task_queue;

constexpr std::string_view kLogTarget = "varnica_lib::routes::cast";
constexpr std::string_view kHlsType = "application/x-mpegURL";
constexpr std::string_view kActions[] = {"play", "resume", "pause", "seek", "volume"};
// Settings that try_svp_stream copies unchanged from the "svp" section into its request; those not
// set are left out.
constexpr const char* kSvpTuningKeys[] = {"target_fps",   "preset",           "use_nvof",
                                          "shader",       "artifact_masking", "frame_interpolation",
                                          "custom_super", "custom_analyse",   "custom_smooth"};

// JSON has no form for NaN or infinity, so they become null.
json finite_or_null(double v) {
  return std::isfinite(v) ? json(v) : json();
}

// Gives the fallback when `object` is no object, lacks the key or holds something other than a
// string there, so an add-on's answer can be read whatever its shape.
std::string text_member(const json& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// A JSON POST or GET to a sidecar with its launch token.
services::OutgoingRequest sidecar_request(const task_queue::AddonLookup& addons,
                                          std::string_view addon, const std::string& base,
                                          std::string_view method, std::string_view path,
                                          const json* body, std::chrono::milliseconds limit) {
  services::OutgoingRequest out;
  out.method = std::string(method);
  out.url = task_queue::sidecar_url(base, path);
  out.headers = addons.json_headers(addon);
  // A path may hold bytes that are not UTF-8. The replace handler writes a substitute character
  // for them, where the default handler would throw. A null `body` sends none.
  if (body) out.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  out.timeout = limit;
  return out;
}

}  // namespace

json to_json(const ActiveDevice& d) {
  return {{"id", d.id}, {"name", d.name}, {"device_type", d.device_type}, {"host", d.host}};
}

// The ids that do not apply are written as null, so the object has the same keys for a direct
// file, a transcode and an SVP stream.
json to_json(const CurrentMedia& m) {
  return {{"image_id", m.image_id},
          {"media_url", m.media_url},
          {"transcode_stream_id", m.transcode_stream_id ? json(*m.transcode_stream_id) : json()},
          {"svp_stream_id", m.svp_stream_id ? json(*m.svp_stream_id) : json()},
          {"position", finite_or_null(m.position)},
          {"duration", finite_or_null(m.duration)}};
}

// The registry reads its limit from options_, not from the parameter, which has been moved from.
// options_ must therefore be declared before media_, as members are initialised in declaration
// order.
CastService::CastService(CastOptions options)
    : options_(std::move(options)), media_(options_.media_idle_limit) {}

// Returns a copy, so callers can work with it and send requests without holding the lock.
CastState CastService::snapshot() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

// An error means that the add-on has no address, could not be reached or answered with something
// other than JSON. An HTTP error status is not an error here: it comes back in the answer with its
// body, and play() tests it to pass on the refusal.
AppResult<AddonAnswer> CastService::addon_call(const CastContext& context, std::string_view method,
                                               std::string_view path, const json* body,
                                               std::chrono::milliseconds limit) const {
  // base_url may be an empty function, so it is tested before the call; an unset one counts as an
  // add-on that is not running.
  const auto base = context.addons.base_url ? context.addons.base_url(kCastAddon) : std::nullopt;
  if (!base) return AppError::service_unavailable("Failed to reach cast addon: it is not running");
  auto sent = context.http.send(
      sidecar_request(context.addons, kCastAddon, *base, method, path, body, limit));
  if (!sent)
    return AppError::service_unavailable("Failed to reach cast addon: " + sent.error().message);
  AddonAnswer answer{sent->head.status, {}};
  try {
    answer.body = json::parse(sent->body);
  } catch (const json::exception& e) {
    return AppError::internal(std::string("Invalid JSON from cast addon: ") + e.what());
  }
  return answer;
}

// Part of cleaning up, so a failed request is logged and the caller carries on. The request has an
// empty object as its body and names no stream.
void CastService::stop_svp_stream(const CastContext& context) {
  if (!context.addons.is_running(kSvpAddon)) return;
  const auto base = context.addons.base_url(kSvpAddon);
  if (!base) return;
  const json empty = json::object();
  auto sent = context.http.send(sidecar_request(context.addons, kSvpAddon, *base, "POST",
                                                "/svp/stop", &empty, options_.addon_call_limit));
  if (!sent) {
    log_warn(kLogTarget, "[Cast] Failed to stop SVP cast stream: " + sent.error().message);
  }
}

// Undoes what prepare_stream made, whichever kind it was: unregister ignores an HLS address, and
// the two ids are set just for their own kind of stream. It may wait for the SVP add-on, so call
// it without holding state_mutex_.
void CastService::release(const CastContext& context, const CurrentMedia& media) {
  media_.unregister(media.media_url);
  if (media.transcode_stream_id) context.transcodes.stop(*media.transcode_stream_id);
  if (media.svp_stream_id) stop_svp_stream(context);
}

// Gives nothing whenever SVP is off, unreachable or answers with something unusable, so that
// prepare_stream goes on to direct play or transcoding. A failure here does not fail the cast.
std::optional<CastStream> CastService::try_svp_stream(const CastContext& context,
                                                      const PlayRequest& request,
                                                      const std::string& ip, std::uint16_t port) {
  if (!context.addons.is_running(kSvpAddon)) return std::nullopt;
  const json section = app::get_settings_section(context.data_dir, "svp");
  const auto enabled = section.is_object() ? section.find("enabled") : section.end();
  // Just the JSON value true turns SVP on; 1 or "true" does not.
  if (!section.is_object() || enabled == section.end() || *enabled != json(true))
    return std::nullopt;
  const auto base = context.addons.base_url(kSvpAddon);
  if (!base) return std::nullopt;
  const auto fps = svp_target_fps(section);
  // Keeps within the limits direct_play_verdict applies to files: 1080p up to 30 fps, 720p above.
  // A target of 24 asks for 1080p at 8M; 60, or a target that cannot be read, asks for 720p at 5M.
  const bool full_hd = fps && *fps <= 30;
  json body = {{"file_path", request.canonical_path},
               {"start_position", 0.0},
               {"target_resolution", full_hd ? "1080p" : "720p"},
               {"target_bitrate", full_hd ? "8M" : "5M"}};
  // target_fps is among these keys and is sent as the settings hold it, even when svp_target_fps
  // could not read it.
  for (const char* key : kSvpTuningKeys) {
    if (const auto it = section.find(key); it != section.end()) body[key] = *it;
  }
  auto sent = context.http.send(sidecar_request(context.addons, kSvpAddon, *base, "POST",
                                                "/svp/play", &body, options_.svp_play_limit));
  if (!sent) {
    log_warn(kLogTarget,
             "[Cast] Failed to reach SVP addon for Chromecast cast: " + sent.error().message);
    return std::nullopt;
  }
  json answer;
  try {
    answer = json::parse(sent->body);
  } catch (const json::exception& e) {
    log_warn(kLogTarget,
             std::string("[Cast] Invalid SVP response for Chromecast cast: ") + e.what());
    return std::nullopt;
  }
  // Tested after parsing so that the add-on's own "detail" can go into the log.
  if (sent->head.status < 200 || sent->head.status > 299) {
    log_warn(kLogTarget, "[Cast] SVP stream unavailable for Chromecast cast: " +
                             text_member(answer, "detail", "Unknown SVP error"));
    return std::nullopt;
  }
  const std::string stream_url = text_member(answer, "stream_url", "");
  if (!answer.is_object() || !answer.contains("stream_url") || !answer["stream_url"].is_string()) {
    return std::nullopt;
  }
  auto rewritten = rewrite_svp_stream_url(stream_url, ip, port);
  if (!rewritten) {
    log_warn(kLogTarget,
             "[Cast] Could not rewrite SVP stream URL for Chromecast cast: " + stream_url);
    // The add-on has already started this stream, and without a usable address nobody would play
    // it, so it is stopped before falling back.
    stop_svp_stream(context);
    return std::nullopt;
  }
  log_info(kLogTarget, "[Cast] Using SVP HLS stream for Chromecast cast: " + rewritten->first);
  CastStream stream{rewritten->second, std::string(kHlsType), std::nullopt, rewritten->first, {}};
  // Optional: without it play() begins with 0 and takes the cast add-on's duration if there is
  // one.
  if (const auto d = answer.find("duration"); d != answer.end() && d->is_number()) {
    stream.duration = d->get<double>();
  }
  return stream;
}

// For a Chromecast the order of preference is SVP, then the file as it is, then a transcode. Other
// devices skip the SVP attempt and the probes and get the registered file. The result carries the
// id of whatever was started, which release() needs later.
AppResult<CastStream> CastService::prepare_stream(const CastContext& context,
                                                  const PlayRequest& request,
                                                  const std::string& receiver_ip, bool chromecast,
                                                  const std::string& ip, std::uint16_t port) {
  if (chromecast) {
    if (auto svp = try_svp_stream(context, request, ip, port)) return std::move(*svp);
    // A reason means the file cannot be played directly, and a probe that fails is a reason too,
    // so a doubtful file is transcoded.
    if (const auto reason =
            check_direct_play(options_.ffprobe, request.canonical_path, options_.probe_limit)) {
      log_info(kLogTarget,
               fmt::format("[Cast] Transcoding for Chromecast direct-play compatibility: {} ({})",
                           request.file_path, *reason));
      services::transcode::TranscodeQuality quality{"720p", "5M", false};
      auto started = context.transcodes.start(request.canonical_path, 0.0, quality, true);
      if (!started) {
        return AppError::internal("Failed to transcode for Chromecast: " + started.error().message);
      }
      // The transcode's address is a path on this server, so scheme, ip and port are put in front
      // to make it reachable from the receiver.
      return CastStream{fmt::format("http://{}:{}{}", ip, port, started->stream_url),
                        std::string(kHlsType), started->stream_id, std::nullopt, started->duration};
    }
  }
  const auto media_id = random_uuid_v4();
  if (!media_id) return AppError::internal("Failed to create a cast media id");
  // Registered before the URL leaves this function, so the receiver's first fetch finds the entry.
  media_.insert(*media_id, CastMediaEntry{request.canonical_path, receiver_ip});
  // The last segment is "media" plus the extension, so the file's own name does not appear in the
  // URL. Extension and content type come from file_path, while the entry holds canonical_path.
  return CastStream{fmt::format("http://{}:{}/api/cast-media/{}/file/media{}", ip, port, *media_id,
                                direct_file_extension(request.file_path)),
                    http::content_type_for(std::filesystem::path(request.file_path)), std::nullopt,
                    std::nullopt, std::nullopt};
}

AppResult<PlayOutcome> CastService::play(const CastContext& context, const PlayRequest& request,
                                         const std::string& ip, std::uint16_t port) {
  // Held to the end, through the probes and add-on requests, so a second play() waits until this
  // one has stored or released its media. control(), stop() and status_tick() do not take it and
  // can change the state meanwhile.
  std::lock_guard guard(play_guard_);
  // The receiver's own address: only it is served the registered file.
  const auto listed =
      VARNICA_TRY(addon_call(context, "GET", "/devices", nullptr, options_.device_list_limit));
  // Points into `listed`, which has to stay alive as long as it is used.
  const json* device = nullptr;
  if (listed.body.is_object() && listed.body.contains("devices") &&
      listed.body["devices"].is_array()) {
    for (const auto& d : listed.body["devices"]) {
      // Compared as JSON values, so a numeric id does not match its text form. If two devices
      // share an id, the later one is taken.
      if (d.is_object() && d.value("id", json()) == json(request.device_id)) device = &d;
    }
  }
  // Checked before anything is released, so an unknown device leaves the current cast alone.
  if (!device) return AppError::not_found("Device not found: " + request.device_id);
  const std::string receiver_ip = text_member(*device, "ip", "");
  const bool chromecast = request.device_id.starts_with("chromecast-");

  // The old media goes before prepare_stream makes the new one. The SVP stop request names no
  // stream, so sent afterwards it could not tell the old stream from the new.
  const auto previous = snapshot().current_media;
  if (previous) release(context, *previous);

  const CastStream stream =
      VARNICA_TRY(prepare_stream(context, request, receiver_ip, chromecast, ip, port));
  // Complete enough for release() from here on; the duration is filled in once the add-on has
  // accepted.
  CurrentMedia made{
      request.image_id, stream.media_url, stream.transcode_stream_id, stream.svp_stream_id, 0, 0};
  const json body = {{"device_id", request.device_id},
                     {"media_url", stream.media_url},
                     {"content_type", stream.content_type},
                     {"title", cast_title(request.image_id, request.file_path)},
                     {"image_id", request.image_id}};
  auto sent = addon_call(context, "POST", "/play", &body, options_.play_limit);
  // The add-on was not reached or gave no JSON, so the stream or entry just made is released
  // before the error is returned.
  if (!sent) {
    release(context, made);
    return sent.error();
  }
  if (sent->status < 200 || sent->status > 299) {
    // Nothing plays: what was made for it goes, and the add-on's refusal is the answer.
    release(context, made);
    const auto& answer = sent->body;
    // The add-on's "detail" is passed on with its JSON type; without one, a text with the status
    // takes its place.
    json detail = answer.is_object() && answer.contains("detail")
                      ? answer["detail"]
                      : json(fmt::format("Cast addon answered {}",
                                         services::status_with_reason(sent->status)));
    // An error status is kept, so 404 stays 404; another one outside 200 to 299, such as 302,
    // becomes 502.
    return PlayOutcome{sent->status >= 400 && sent->status <= 599 ? sent->status : 502,
                       {{"detail", std::move(detail)}}};
  }
  const json& answer = sent->body;
  // The cast add-on's number wins over the stream's own duration; with neither it is 0.
  double duration = stream.duration.value_or(0.0);
  if (answer.is_object()) {
    if (const auto d = answer.find("duration"); d != answer.end() && d->is_number()) {
      duration = d->get<double>();
    }
  }
  made.duration = duration;
  ActiveDevice active{request.device_id, text_member(answer, "device_name", request.device_id),
                      text_member(answer, "device_type", "chromecast"),
                      text_member(answer, "device_host", "")};
  std::optional<CurrentMedia> overwritten;
  {
    // Status, device and media change under one lock, so a snapshot does not pair a new device
    // with old media.
    std::unique_lock lock(state_mutex_);
    state_.status = "casting";
    state_.active_device = std::move(active);
    overwritten = std::exchange(state_.current_media, made);
  }
  // `previous` was released above and must not be released again. The URLs are compared because a
  // status poll may have changed the position in the meantime. This runs after the lock has ended,
  // as release() can send a request.
  if (overwritten && (!previous || overwritten->media_url != previous->media_url)) {
    release(context, *overwritten);
  }
  return PlayOutcome{200,
                     {{"success", true},
                      {"status", "casting"},
                      {"media_url", stream.media_url},
                      {"file_path", request.file_path},
                      {"duration", finite_or_null(duration)}}};
}

// An unknown action is refused before a request is sent, and a failed add-on call returns before
// the state is touched. The add-on's body is handed back as it came.
AppResult<json> CastService::control(const CastContext& context, const std::string& action,
                                     const json& value) {
  bool known = false;
  for (auto name : kActions) known = known || action == name;
  if (!known) {
    return AppError::bad_request(
        fmt::format("Invalid action '{}'. Must be one of: {}", action, fmt::join(kActions, ", ")));
  }
  const json body = {{"action", action}, {"value", value}};
  auto sent =
      VARNICA_TRY(addon_call(context, "POST", "/control", &body, options_.addon_call_limit));
  // Taken after the request, so a slow add-on does not hold up snapshot().
  std::unique_lock lock(state_mutex_);
  if (action == "play" || action == "resume") state_.status = "casting";
  if (action == "pause") state_.status = "paused";
  // A provisional position, replaced by the next live status that reports one. A value that is no
  // number, or a seek without current media, leaves the state as it is. "volume" changes nothing
  // here.
  if (action == "seek" && value.is_number() && state_.current_media) {
    state_.current_media->position = value.get<double>();
  }
  return std::move(sent.body);
}

// The add-on's answer is ignored on purpose of the steps below: the local state is cleared and the
// media released even if the request fails.
void CastService::stop(const CastContext& context) {
  if (context.addons.is_running(kCastAddon)) {
    const json empty = json::object();
    (void)addon_call(context, "POST", "/stop", &empty, options_.addon_call_limit);
  }
  std::optional<CurrentMedia> ended;
  {
    std::unique_lock lock(state_mutex_);
    // Taking the media out under the lock hands it to one caller, so stop() and a status_tick()
    // that sees the end at the same time do not both release it.
    ended = std::exchange(state_.current_media, std::nullopt);
    state_.status = "idle";
    state_.active_device.reset();
  }
  if (ended) release(context, *ended);
}

// Builds one status event and brings the stored state in line with the add-on's live status. The
// event's own status, device and media come from the snapshot taken before the poll, so what the
// poll changes shows up there at the next tick; "live" carries the fresh answer.
json CastService::status_tick(const CastContext& context) {
  const CastState seen = snapshot();
  json event = {{"status", seen.status},
                {"active_device", seen.active_device ? to_json(*seen.active_device) : json()},
                {"current_media", seen.current_media ? to_json(*seen.current_media) : json()}};
  // An idle cast is not polled, so an event without "live" and "live_status_error" is normal.
  if (context.addons.is_running(kCastAddon) && seen.status != "idle") {
    auto live = addon_call(context, "GET", "/status", nullptr, options_.addon_call_limit);
    if (!live) {
      event["live_status_error"] = "Failed to query live status from addon";
    } else {
      event["live"] = live->body;
      std::optional<CurrentMedia> ended;
      if (const json& answer = live->body; answer.is_object()) {
        std::unique_lock lock(state_mutex_);
        // The media is tested again under the lock, because stop() may have cleared it since the
        // snapshot.
        if (const auto p = answer.find("position");
            p != answer.end() && p->is_number() && state_.current_media) {
          state_.current_media->position = p->get<double>();
        }
        const std::string status = text_member(answer, "status", "");
        // Statuses not named here, and a missing one, which reads as "", leave the state
        // unchanged.
        if (status == "paused") state_.status = "paused";
        if (status == "playing" || status == "casting") state_.status = "casting";
        if (status == "idle" || status == "stopped") {
          ended = std::exchange(state_.current_media, std::nullopt);
          state_.status = "idle";
          state_.active_device.reset();
        }
      }
      // After the lock's scope has ended, since release() may send a request to the SVP add-on.
      if (ended) release(context, *ended);
    }
  }
  event["addon_running"] = context.addons.is_running(kCastAddon);
  return event;
}

}  // namespace varnica::playback::cast
