/*
 * Connects the subtitle routes to the Whisper add-on, which runs as a sidecar with its own HTTP
 * address. The settings routes work on the stored "whisper" section, and the install route goes
 * through the add-on manager. generate_subtitles checks the video, creates a stream id and hands
 * the job to the sidecar; its answer holds the two URLs through which the client fetches subtitles
 * and progress events under that id. Those routes, like stop, first require the add-on to be
 * running.
 */
#include "addons/catalog.hpp"
#include "addons/info.hpp"
#include "addons/manager.hpp"
#include "addons/relay.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "core/client_path.hpp"
#include "core/crypto.hpp"
#include "http/readers.hpp"
#include "playback/watched_path.hpp"
#include "routes/settings/addon_settings.hpp"
#include "routes/settings/sections.hpp"
#include "routes/state_handler.hpp"
#include "server/remote_proxy.hpp"
#include "services/http_client.hpp"
#include "services/listing/list_item.hpp"
#include "services/task_queue/addons.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

namespace varnica::routes::settings {
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWhisper = "whisper-subtitles";
constexpr std::string_view kWhisperSection = "whisper";
constexpr std::string_view kNotRunning =
    "Whisper addon is not running. Install and start it first.";
constexpr std::string_view kNoBaseUrl = "Whisper addon is not running";
constexpr std::string_view kNoCacheHeaders = "no-cache, no-store, must-revalidate";

// The array has a fixed size for each entry, and count tells how many of its slots are used.
// Readers must stop at count, or the unused slots would pass as allowed values.
struct AllowedTexts {
  const char* member;
  std::array<std::string_view, 6> values;
  std::size_t count;
};
// Keep each count equal to the number of values listed beside it: a lower one would refuse the
// last values, a higher one would admit an empty text.
constexpr AllowedTexts kAllowed[] = {
    {"model_size", {"tiny", "base", "small", "medium", "large-v2", "large-v3"}, 6},
    {"task", {"transcribe", "translate"}, 2},
    {"device", {"cpu", "cuda", "auto"}, 3},
    {"compute_type", {"float16", "float32", "int8", "int8_float16", "auto"}, 5},
};

// Plain range tests do not depend on the locale and accept negative char values, unlike
// std::isalpha.
bool ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_alnum(char c) {
  return ascii_alpha(c) || (c >= '0' && c <= '9');
}

AppError invalid_language(std::string_view language) {
  return AppError::bad_request(fmt::format("Invalid language '{}'", language));
}

// The refusal of the first member of `body` that holds a text outside its allowed values.
std::optional<AppError> refused_member(const json& body) {
  // Members are tested in table order and language last, so a body with several bad values always
  // reports the same one.
  for (const auto& allowed : kAllowed) {
    const auto it = body.find(allowed.member);
    // Only texts are checked here; an absent member or a value of another type, such as null, is
    // passed over.
    if (it == body.end() || !it->is_string()) continue;
    const auto& given = it->get_ref<const std::string&>();
    const auto values = std::span(allowed.values.data(), allowed.count);
    if (std::find(values.begin(), values.end(), given) != values.end()) continue;
    std::string listed;
    // The separator is added once listed has content, giving for task "transcribe, translate".
    for (auto v : values) listed += fmt::format("{}{}", listed.empty() ? "" : ", ", v);
    return AppError::bad_request(
        fmt::format("Invalid {} '{}'. Must be one of: {}", allowed.member, given, listed));
  }
  const auto language = body.find("language");
  if (language != body.end() && language->is_string() &&
      !is_subtitle_language(language->get_ref<const std::string&>())) {
    return invalid_language(language->get_ref<const std::string&>());
  }
  return std::nullopt;
}

// An add-on with no known status counts as not running.
bool whisper_running(const app::AppState& state) {
  const auto status = state.addons->status_of(kWhisper);
  return status && status->is(varnica::addons::AddonStatus::State::Running);
}

AppResult<void> require_whisper_running(const app::AppState& state) {
  if (!whisper_running(state)) return AppError::service_unavailable(std::string(kNotRunning));
  return {};
}

// Needs both a catalog entry and an "installed" member in the add-on's info; if either is absent
// the answer is false.
bool whisper_installed(const app::AppState& state) {
  const auto* entry = varnica::addons::find_catalog_entry(kWhisper);
  return entry && varnica::addons::addon_info(*state.addons, *entry).value("installed", false);
}

json whisper_section(const app::AppState& state) {
  return app::get_settings_section(state.data_dir(), kWhisperSection);
}

// Callers test for a running add-on first, but it can stop in between, so a missing address is
// still an expected error. The caller picks the message through `missing`.
AppResult<std::string> base_url(const app::AppState& state, std::string_view missing) {
  auto base = state.addons->sidecar_base_url(kWhisper);
  if (!base) return AppError::service_unavailable(std::string(missing));
  return *base;
}

// GET of the sidecar path `prefix` + the stream id as one segment + `suffix`.
services::OutgoingRequest sidecar_get(const app::AppState& state, const std::string& base,
                                      std::string_view prefix, std::string_view stream_id,
                                      std::string_view suffix) {
  services::OutgoingRequest request;
  // Encoding the id keeps it from changing the path: "a/b" becomes "a%2Fb" and does not add a
  // segment.
  request.url = services::task_queue::sidecar_url(
      base, fmt::format("{}{}{}", prefix, services::listing::percent_encode_component(stream_id),
                        suffix));
  request.headers = state.addons->lookup().json_headers(kWhisper);
  // The shared headers are meant for JSON bodies. A GET sends none, so Content-Type is dropped and
  // the others stay.
  std::erase_if(request.headers, [](const auto& h) { return h.first == "Content-Type"; });
  return request;
}

}  // namespace

// Accepts two or three letters, optionally followed by one "-" or "_" and two to eight letters or
// digits. "en", "pt-BR" and "zh_Hans" pass; "e", "engl" and "en-" do not. "zh-Hans-CN" fails as
// well, since its remainder "Hans-CN" holds a second hyphen. No path separator or dot can get
// through, which matters where the language ends up in a file name.
bool is_subtitle_language(std::string_view language) {
  // An empty language is allowed and means that none was chosen.
  if (language.empty()) return true;
  std::size_t letters = 0;
  while (letters < language.size() && ascii_alpha(language[letters])) ++letters;
  // The letter run must be two or three long before anything after it is considered, so "1en"
  // stops here with zero letters.
  if (letters < 2 || letters > 3) return false;
  if (letters == language.size()) return true;
  if (language[letters] != '-' && language[letters] != '_') return false;
  const std::string_view rest = language.substr(letters + 1);
  return rest.size() >= 2 && rest.size() <= 8 && std::all_of(rest.begin(), rest.end(), ascii_alnum);
}

AppResult<http::Response> get_whisper_settings(const http::Request&, app::AppState& state) {
  const bool installed = whisper_installed(state);
  const bool running = whisper_running(state);
  json section =
      VARNICA_TRY(blocking_job<json>([&]() -> AppResult<json> { return whisper_section(state); }));
  // The status is added to this answer only and is not written to the settings.
  // faster_whisper_installed repeats the add-on's installed state instead of being probed
  // separately.
  if (section.is_object()) {
    section["status"] = {
        {"installed", installed}, {"running", running}, {"faster_whisper_installed", installed}};
  }
  return http::json_response(section);
}

AppResult<http::Response> post_whisper_settings(const http::Request& request,
                                                app::AppState& state) {
  json body = VARNICA_TRY(http::json_body(request));
  if (body.is_object()) {
    // The refusal comes before the save, so one bad member keeps the whole update from being
    // stored.
    if (auto refusal = refused_member(body)) return *refusal;
    const auto temperature = body.find("temperature");
    // Numbers are pulled into 0 to 1 instead of being refused: 1.7 is stored as 1.0 and -0.2 as
    // 0.0.
    if (temperature != body.end() && temperature->is_number()) {
      *temperature = std::clamp(temperature->get<double>(), 0.0, 1.0);
    }
  }
  // The lambda borrows body and state by reference; this is sound because the handler needs the
  // result and waits for it before returning.
  const json section = VARNICA_TRY(blocking_job<json>(
      [&] { return update_settings_section(state.data_dir(), kWhisperSection, body); }));
  return http::json_response(section);
}

// Calling it again is harmless: an installed add-on gets the same status and add-on id, with only
// the message changed.
AppResult<http::Response> install_whisper(const http::Request&, app::AppState& state) {
  const json answer = {{"status", "installed"}, {"addon_id", kWhisper}};
  if (whisper_installed(state)) {
    json already = answer;
    already["message"] = "Whisper addon is already installed";
    return http::json_response(already);
  }
  VARNICA_TRY_VOID(install_through_manager(state, kWhisper, "Failed to install whisper addon: "));
  json installed = answer;
  installed["message"] = "Whisper addon installed successfully";
  return http::json_response(installed);
}

AppResult<http::Response> generate_subtitles(const http::Request& request, app::AppState& state) {
  const auto fields = VARNICA_TRY(http::JsonFields::from(request));
  const std::string file_path = VARNICA_TRY(fields.text("file_path"));
  const auto image_id = VARNICA_TRY(fields.optional_i64("image_id"));
  const auto language = VARNICA_TRY(fields.optional_text("language"));
  const auto task = VARNICA_TRY(fields.optional_text("task"));
  const auto start_position = VARNICA_TRY(fields.optional_f64("start_position"));
  // Comes before the look at the file, so a stopped add-on answers 503 whether or not the video
  // exists.
  VARNICA_TRY_VOID(require_whisper_running(state));

  const auto path = path_from_client(file_path);
  std::error_code ec;
  // ec also turns a failed status lookup, such as one denied by permissions, into the same "not
  // found".
  if (!path || !fs::exists(fs::status(*path, ec)) || ec) {
    return AppError::not_found("Video file not found");
  }
  VARNICA_TRY(playback::validate_watched_path(
      state.libraries, services::Viewer::of(request.peer_ip, state.family_mode_locked.load()),
      file_path));
  // The language becomes part of the cache file's name beside the video.
  if (language && !is_subtitle_language(*language)) return invalid_language(*language);
  // The id is made here, not by the sidecar. It goes out with the job and into the two URLs below,
  // so the later routes can ask the sidecar for the same stream.
  const auto stream_id = random_uuid_v4();
  if (!stream_id) return AppError::internal("No random source for the stream id");
  // The settings are read for each job and sent along with it, so a saved change applies to the
  // next job without a restart of the add-on.
  const json config =
      VARNICA_TRY(blocking_job<json>([&]() -> AppResult<json> { return whisper_section(state); }));

  json body = {{"config", config}, {"file_path", file_path}, {"stream_id", *stream_id}};
  // Optional members are left out when the client did not send them, so the sidecar can tell "not
  // given" from a value.
  if (image_id) body["image_id"] = *image_id;
  if (language) body["language"] = *language;
  if (task) body["task"] = *task;
  if (start_position) {
    // A default json() is null, which stands in for a position that is not finite.
    body["start_position"] = std::isfinite(*start_position) ? json(*start_position) : json();
  }
  const std::string base = VARNICA_TRY(base_url(state, kNotRunning));
  services::OutgoingRequest out;
  out.method = "POST";
  out.url = services::task_queue::sidecar_url(base, "/whisper/generate");
  out.headers = state.addons->lookup().json_headers(kWhisper);
  // Replaces bytes that are not valid UTF-8, for example in a file path, where the default handler
  // would throw.
  out.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto sent = state.http_client->send(out);
  if (!sent) {
    return AppError::service_unavailable("Failed to reach whisper addon: " + sent.error().message);
  }
  json answer;
  // Parsed before the status is looked at, because the error text is itself expected in JSON. A
  // 502 with an HTML page therefore reports an invalid response and not an unknown add-on error.
  try {
    answer = json::parse(sent->body);
  } catch (const json::exception& e) {
    return AppError::internal(std::string("Invalid response from whisper addon: ") + e.what());
  }
  const int status = sent->head.status;
  if (status < 200 || status > 299) {
    // find is meaningful only on an object. For other types end() is a placeholder, and the
    // is_object test below stops before it is used.
    const auto detail = answer.is_object() ? answer.find("detail") : answer.end();
    if (answer.is_object() && detail != answer.end() && detail->is_string()) {
      return AppError::internal(detail->get<std::string>());
    }
    return AppError::internal("Unknown whisper addon error");
  }
  if (!answer.is_object()) {
    return AppError::internal("Invalid response from whisper addon: not a JSON object");
  }
  // Set last, so these members replace whatever the sidecar sent under the same names.
  answer["stream_id"] = *stream_id;
  answer["vtt_url"] = fmt::format("/api/settings/whisper/vtt/{}/subtitles.vtt", *stream_id);
  answer["events_url"] = fmt::format("/api/settings/whisper/events/{}", *stream_id);
  // The subtitle view reads `success` to tell a started job from a failure.
  answer["success"] = true;
  return http::json_response(answer);
}

// Sends an empty object without a stream id, so the request itself singles out no job.
AppResult<http::Response> stop_subtitles(const http::Request&, app::AppState& state) {
  VARNICA_TRY_VOID(require_whisper_running(state));
  const json answer = VARNICA_TRY(varnica::addons::relay_to_sidecar(
      *state.addons, *state.http_client, kWhisper, "/whisper/stop", json::object()));
  return http::json_response(answer);
}

AppResult<http::Response> subtitle_vtt(const http::Request& request, app::AppState& state) {
  const std::string stream_id = VARNICA_TRY(http::path_text(request, "stream_id"));
  VARNICA_TRY_VOID(require_whisper_running(state));
  const std::string base = VARNICA_TRY(base_url(state, kNoBaseUrl));
  // open gives the body in chunks. The whole text is collected before answering, so a broken
  // transfer can still become an error reply.
  auto opened = state.http_client->open(
      sidecar_get(state, base, "/whisper/vtt/", stream_id, "/subtitles.vtt"));
  if (!opened) {
    return AppError::service_unavailable("Failed to reach whisper addon: " +
                                         opened.error().message);
  }
  auto& upstream = **opened;
  std::string bytes;
  while (auto chunk = upstream.next_chunk()) bytes += *chunk;
  // The loop ends in the same way for a finished body and a broken one; only failure() tells them
  // apart. Without this test a cut-off subtitle file would be sent as if complete.
  if (const auto failure = upstream.failure()) {
    return AppError::internal("Failed to read VTT response from whisper addon: " + *failure);
  }
  http::Response r;
  // Passes the sidecar's status on, so a 404 there stays a 404 for the client.
  r.status = static_cast<std::uint16_t>(upstream.head().status);
  r.headers.set("content-type", "text/vtt; charset=utf-8");
  r.headers.set("cache-control", std::string(kNoCacheHeaders));
  r.headers.set("access-control-allow-origin", "*");
  r.body = std::move(bytes);
  return r;
}

AppResult<http::Response> subtitle_events(const http::Request& request, app::AppState& state) {
  const std::string stream_id = VARNICA_TRY(http::path_text(request, "stream_id"));
  VARNICA_TRY_VOID(require_whisper_running(state));
  const std::string base = VARNICA_TRY(base_url(state, kNoBaseUrl));
  auto get = sidecar_get(state, base, "/whisper/events/", stream_id, "");
  // Asks for server-sent events, matching the content type given to the client below.
  get.headers.emplace_back("Accept", "text/event-stream");
  auto opened = state.http_client->open(get);
  if (!opened) {
    return AppError::service_unavailable("Failed to reach whisper addon SSE endpoint: " +
                                         opened.error().message);
  }
  auto upstream = std::move(*opened);
  const int status = upstream->head().status;
  // The status must be checked before streaming begins: once the 200 and its headers are sent, a
  // refusal could no longer be reported as an error status. The refusal's body is read in full for
  // the message.
  if (status < 200 || status > 299) {
    std::string text;
    while (auto chunk = upstream->next_chunk()) text += *chunk;
    return AppError::internal(
        fmt::format("Whisper addon SSE endpoint returned {}: {}", status, text));
  }
  // Ownership of the open connection moves into the response body, which relays events after this
  // handler has returned. upstream must not be used from here on.
  auto r = http::stream_response(200, "text/event-stream",
                                 server::relayed_body(std::move(upstream), std::nullopt, true));
  r.headers.set("cache-control", std::string(kNoCacheHeaders));
  r.headers.set("connection", "keep-alive");
  r.headers.set("access-control-allow-origin", "*");
  return r;
}

// The paths for vtt and events must match the URLs built in generate_subtitles, and {stream_id} is
// the name both handlers look up.
void register_whisper_routes(http::Router& router, const std::shared_ptr<app::AppState>& state) {
  router.get("/api/settings/whisper", with_state(state, get_whisper_settings));
  router.post("/api/settings/whisper", with_state(state, post_whisper_settings));
  router.post("/api/settings/whisper/install", with_state(state, install_whisper));
  router.post("/api/settings/whisper/generate", with_state(state, generate_subtitles));
  router.post("/api/settings/whisper/stop", with_state(state, stop_subtitles));
  router.get("/api/settings/whisper/vtt/{stream_id}/subtitles.vtt",
             with_state(state, subtitle_vtt));
  router.get("/api/settings/whisper/events/{stream_id}", with_state(state, subtitle_events));
}

}  // namespace varnica::routes::settings
