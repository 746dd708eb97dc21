/*
 * Relays play, stop and stream-file requests to the SVP sidecar, and holds the start and forward
 * helpers that the session routes use too. Play and stop each claim a number from the shared
 * transition gate and pass it on as `transition_id`; a claim that is no longer current means a
 * later request has taken over. Play validates first, then claims, starts the sidecar, fills in
 * stored settings and relays, asking the gate again after the slow steps. Stream files bypass the
 * gate and go straight through forward_to_svp.
 */
#include "addons/manager.hpp"
#include "addons/relay.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "http/readers.hpp"
#include "playback/svp_transition_gate.hpp"
#include "playback/watched_path.hpp"
#include "routes/addons/proxy.hpp"
#include "routes/settings/addon_settings.hpp"
#include "routes/settings/svp.hpp"
#include "routes/settings/svp_forward.hpp"
#include "services/http_client.hpp"
#include "services/listing/list_item.hpp"
#include "services/task_queue/addons.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace varnica::routes::settings {
using nlohmann::json;

namespace {

constexpr std::string_view kSuperseded = "SVP start was superseded";
constexpr std::string_view kNoCache = "no-cache, no-store, must-revalidate";
constexpr std::string_view kFilePathRequired = "file_path is required";
// The play request's members that the stored section fills in when the caller left them out.
constexpr std::array<std::string_view, 10> kFilledKeys = {
    "target_fps",          "preset",       "use_nvof",       "shader",        "artifact_masking",
    "frame_interpolation", "custom_super", "custom_analyse", "custom_smooth", "target_bitrate"};

// An add-on without a status counts as not running.
bool svp_running(const app::AppState& state) {
  const auto status = state.addons->status_of(kSvpAddon);
  return status && status->is(varnica::addons::AddonStatus::State::Running);
}

// A present `client_transition_id` must be a JSON integer of at least 1.
AppResult<std::optional<std::uint64_t>> client_transition_id(const json* value) {
  // No member means no id, which is allowed; a member that is JSON null is present and falls
  // through to the error.
  if (!value) return std::optional<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so 7 is accepted here and values above
  // INT64_MAX keep their full range. 0 fails both tests, -5 fails the signed one, and 1.0 is a
  // float and matches neither.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() >= 1) {
    return std::optional<std::uint64_t>(value->get<std::uint64_t>());
  }
  if (value->is_number_integer() && value->get<std::int64_t>() >= 1) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->get<std::int64_t>()));
  }
  return AppError::bad_request("client_transition_id must be a positive integer");
}

// Stop uses this shape when there is nothing left to do, so the caller sees success and not an
// error.
json stop_answer(std::string_view message) {
  return {{"success", true}, {"message", message}};
}

// A decoded path parameter as one encoded segment; "." and ".." could leave the stream.
std::optional<std::string> stream_segment(const std::string& decoded) {
  // Dots are unreserved in URLs and percent-encoding need not change them, so these two names are
  // refused outright. A longer name such as "..a" is passed on to the encoder.
  if (decoded.empty() || decoded == "." || decoded == ".." ||
      decoded.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return services::listing::percent_encode_component(decoded);
}

}  // namespace

// Asks for the status first, so a sidecar that already runs costs only that lookup. A failed start
// becomes ServiceUnavailable, which callers pass on unchanged.
AppResult<void> ensure_svp_running(app::AppState& state) {
  if (svp_running(state)) return {};
  if (auto started = state.addons->start_sidecar(kSvpAddon); !started) {
    return AppError::service_unavailable(started.error());
  }
  return {};
}

// Opens the request, copies status and content type from the answer's head, then collects the body
// chunk by chunk in memory. Failing to connect and failing halfway through the body are separate
// errors with separate prefixes. Other headers of the sidecar are not passed on.
AppResult<http::Response> forward_to_svp(const app::AppState& state, const SvpForward& forward) {
  const auto base = state.addons->sidecar_base_url(kSvpAddon);
  if (!base) return AppError::service_unavailable(std::string(forward.not_running));
  services::OutgoingRequest out;
  out.method = forward.method;
  out.url = services::task_queue::sidecar_url(*base, forward.path);
  if (!forward.query.empty()) out.url += "?" + forward.query;
  // A redirect would send the request on to a path this program did not check.
  out.follow_redirects = false;
  if (!forward.body.empty()) {
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = forward.body;
  }
  // The header is left out when the manager has no token for the sidecar.
  if (const auto token = state.addons->sidecar_token(kSvpAddon)) {
    out.headers.emplace_back(services::task_queue::kSidecarTokenHeader, *token);
  }
  auto opened = state.http_client->open(out);
  if (!opened) {
    return AppError::service_unavailable(
        fmt::format("{}{}", forward.unreachable, opened.error().message));
  }
  auto& answer = **opened;
  http::Response response;
  const int status = answer.head().status;
  // Only three-digit statuses pass: 404 stays 404, while 0 or 1000 becomes 500. The range test
  // comes before the narrowing cast, which could otherwise turn a large number into a plausible
  // status.
  response.status = static_cast<std::uint16_t>(status >= 100 && status <= 999 ? status : 500);
  std::string content_type = "application/octet-stream";
  for (const auto& [field, value] : answer.head().headers) {
    // The first content-type header decides, even when its value is rejected and the default
    // stays.
    if (iequals(field, "content-type")) {
      if (routes::addons::visible_ascii(value)) content_type = value;
      break;
    }
  }
  while (auto chunk = answer.next_chunk()) response.body += *chunk;
  // The loop ends both at the end of the body and on a broken transfer; only this test tells them
  // apart. On failure the part already read is dropped.
  if (const auto failure = answer.failure()) {
    return AppError::internal(fmt::format("{}{}", forward.unreadable, *failure));
  }
  response.headers.set("content-type", content_type);
  response.headers.set("cache-control", std::string(kNoCache));
  return response;
}

AppResult<http::Response> play_svp_stream(const http::Request& request, app::AppState& state) {
  json body = VARNICA_TRY(http::json_body(request));
  if (!body.is_object()) return AppError::bad_request("SVP play request must be an object");
  std::optional<json> given_id;
  // The client's id goes to the gate and is taken out of the body; the sidecar gets the gate's own
  // number as `transition_id` below. It is copied first because erase destroys the member.
  if (const auto it = body.find("client_transition_id"); it != body.end()) {
    given_id = *it;
    body.erase(it);
  }
  const auto client_id = VARNICA_TRY(client_transition_id(given_id ? &*given_id : nullptr));
  // Checked before the claim: a refused request must not supersede a good one.
  if (auto refusal = svp_parameter_refusal(body)) return *refusal;
  const auto file_path = body.find("file_path");
  if (file_path == body.end() || !file_path->is_string()) {
    return AppError::bad_request(std::string(kFilePathRequired));
  }
  // What may be played depends on the caller's address and on the family lock. This also runs
  // before the claim, so a forbidden path does not disturb a running stream.
  const auto canonical = VARNICA_TRY(playback::validate_watched_path(
      state.libraries, services::Viewer::of(request.peer_ip, state.family_mode_locked.load()),
      file_path->get_ref<const std::string&>()));
  // The sidecar opens the path that was checked, not a link that might change meanwhile.
  *file_path = canonical.string();

  // From here on this request can be overtaken: a later play or stop that claims the gate makes
  // this number stale.
  const auto claimed = state.svp_transitions->claim(client_id);
  if (!claimed) return AppError::service_unavailable(std::string(kSuperseded));
  body["transition_id"] = *claimed;
  VARNICA_TRY_VOID(ensure_svp_running(state));
  // Starting the sidecar can take long, so a claim made meanwhile is noticed here, before anything
  // is relayed.
  if (!state.svp_transitions->is_current(*claimed)) {
    return AppError::service_unavailable(std::string(kSuperseded));
  }
  const json section = VARNICA_TRY(blocking_job<json>(
      [&]() -> AppResult<json> { return app::get_settings_section(state.data_dir(), "svp"); }));
  if (section.is_object()) {
    for (const auto key : kFilledKeys) {
      const auto stored = section.find(key);
      // The caller's member wins, even when it is null, because `contains` looks only for the key.
      if (!body.contains(key) && stored != section.end()) body[std::string(key)] = *stored;
    }
  }
  // Checked a second time because the stored section may just have added custom parameters that
  // the first check did not see.
  if (auto refusal = svp_parameter_refusal(body)) return *refusal;
  const json answer = VARNICA_TRY(varnica::addons::relay_to_sidecar(
      *state.addons, *state.http_client, kSvpAddon, "/svp/play", body, kSvpAddon));
  // The relay blocks too; if another transition came in during it, the caller is told so and does
  // not get an answer for a stream that has been replaced.
  if (!state.svp_transitions->is_current(*claimed)) {
    return AppError::service_unavailable(std::string(kSuperseded));
  }
  return http::json_response(answer);
}

AppResult<http::Response> stop_svp_streams(const http::Request& request, app::AppState& state) {
  json body;
  // A stop may come without a body. Reading JSON only when a content type is given lets a bare
  // POST through.
  if (request.headers.contains("content-type")) body = VARNICA_TRY(http::json_body(request));
  const json* given = nullptr;
  if (body.is_object()) {
    if (const auto it = body.find("client_transition_id"); it != body.end()) given = &*it;
  }
  const auto client_id = VARNICA_TRY(client_transition_id(given));
  // Claimed before the running test on purpose: a play that is still starting the sidecar then
  // finds its number stale, even though there is nothing to stop yet.
  const auto claimed = state.svp_transitions->claim(client_id);
  // Play treats a lost claim as an error, but for a stop it means that a newer transition is in
  // charge, so it is a success.
  if (!claimed) {
    return http::json_response(
        stop_answer("A newer SVP transition already completed this cleanup"));
  }
  if (!svp_running(state)) {
    return http::json_response(stop_answer("SVP addon is not running; nothing to stop"));
  }
  auto answer = varnica::addons::relay_to_sidecar(*state.addons, *state.http_client, kSvpAddon,
                                                  "/svp/stop", {{"transition_id", *claimed}});
  if (!answer) {
    const auto& error = answer.error();
    // The sidecar's own notice of being overtaken arrives as an Internal error and is recognised
    // by its text: "superseded" contains the searched part. It counts as success like the lost
    // claim above; other errors are returned.
    if (error.kind() == AppError::Kind::Internal &&
        error.message().find("supersede") != std::string::npos) {
      return http::json_response(stop_answer(error.message()));
    }
    return error;
  }
  return http::json_response(*answer);
}

AppResult<http::Response> proxy_svp_stream_file(const http::Request& request,
                                                app::AppState& state) {
  const std::string stream_id = VARNICA_TRY(http::path_text(request, "stream_id"));
  const std::string filename = VARNICA_TRY(http::path_text(request, "filename"));
  const auto id_segment = stream_segment(stream_id);
  const auto file_segment = stream_segment(filename);
  if (!id_segment || !file_segment) return AppError::bad_request("Invalid stream path");
  SvpForward forward;
  forward.path = fmt::format("/svp/stream/{}/{}", *id_segment, *file_segment);
  // SvpForward holds views of these texts, so the strings must stay alive until forward_to_svp
  // returns.
  const std::string not_running = fmt::format("Addon '{}' is not running", kSvpAddon);
  const std::string unreachable = fmt::format("Failed to reach addon '{}': ", kSvpAddon);
  const std::string unreadable =
      fmt::format("Failed to read response from addon '{}': ", kSvpAddon);
  forward.not_running = not_running;
  forward.unreachable = unreachable;
  forward.unreadable = unreadable;
  // Unlike play, this does not start the sidecar; a stopped one gives the "not running" error.
  auto response = VARNICA_TRY(forward_to_svp(state, forward));
  // Lets a player on a page of another origin read the stream.
  response.headers.set("access-control-allow-origin", "*");
  return response;
}

}  // namespace varnica::routes::settings
