/*
 * Serves the `svp` settings section and registers the SVP routes. Reading adds two members that
 * are not taken from the file: `status`, put together from the add-on manager and the component
 * check, and `presets`, from a fixed table. Updating checks the body, then merges it into the
 * stored section. The check of the custom parameters is shared with the play route, which runs it
 * on the request and again after stored values are filled in.
 */
#include "addons/catalog.hpp"
#include "addons/info.hpp"
#include "addons/manager.hpp"
#include "addons/svp_components.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "http/readers.hpp"
#include "routes/settings/addon_settings.hpp"
#include "routes/settings/sections.hpp"
#include "routes/settings/svp.hpp"
#include "routes/state_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace varnica::routes::settings {
using nlohmann::json;

namespace {

constexpr std::string_view kSvpLogTarget = "varnica_lib::routes::settings";
constexpr std::string_view kSvpSection = "svp";
// The accepted shader numbers; the error text lists them from here, so a new one needs no other
// change in this file.
constexpr std::array<std::int64_t, 6> kShaders = {1, 2, 11, 13, 21, 23};
constexpr std::int64_t kMinTargetFps = 15;
constexpr std::int64_t kMaxTargetFps = 144;
// Counted in bytes.
constexpr std::size_t kMaxCustomParameter = 2048;
constexpr std::array<std::string_view, 3> kCustomKeys = {"custom_super", "custom_analyse",
                                                         "custom_smooth"};

// One row of the preset table: `key` becomes the member name in the answer, the other two its
// contents. The strings are literals, so plain pointers are enough.
struct Preset {
  const char* key;
  const char* name;
  const char* description;
};
constexpr Preset kPresets[] = {
    {"fast", "Fast", "Low quality, minimal GPU usage"},
    {"balanced", "Balanced", "Good quality/performance balance"},
    {"quality", "Quality", "High quality, more GPU usage"},
    {"max", "Maximum", "Best quality, maximum GPU usage"},
    {"animation", "Animation", "Optimized for animated content"},
    {"film", "Film", "Optimized for live-action film"},
};

// Compares character ranges directly, so the result does not depend on the locale. Quotes,
// backslashes, parentheses, semicolons and line breaks are all outside the set.
bool svpflow_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '\t' || std::string_view("_:{}[],.-").find(c) != std::string_view::npos;
}

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> signed_integer(const json& value) {
  // nlohmann calls unsigned values integers too, so they are excluded here and get a range test of
  // their own below. 23 and -1 give a value; 23.0, "23" and 2^63 give none.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::nullopt;
}

}  // namespace

// Looks at the three custom keys only and returns the error for the first bad one; no value means
// the body may be used. A body that is not an object has no such members and passes.
std::optional<AppError> svp_parameter_refusal(const json& body) {
  if (!body.is_object()) return std::nullopt;
  for (const auto key : kCustomKeys) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (it->is_string()) {
      const auto& text = it->get_ref<const std::string&>();
      // An empty string passes, since all_of holds for no characters. Text that is too long, a
      // wrong character and a value that is neither string nor null share the one refusal below.
      if (text.size() <= kMaxCustomParameter &&
          std::all_of(text.begin(), text.end(), svpflow_character)) {
        continue;
      }
    }
    return AppError::bad_request(
        fmt::format("Invalid {}: only SVPflow parameter characters are allowed", key));
  }
  return std::nullopt;
}

AppResult<http::Response> get_svp_settings(const http::Request&, app::AppState& state) {
  bool installed = false;
  bool running = false;
  // When the catalogue has no such entry, both flags stay false and the rest of the answer is
  // still built.
  if (const auto* entry = varnica::addons::find_catalog_entry(kSvpAddon)) {
    const json info = varnica::addons::addon_info(*state.addons, *entry);
    installed = info.value("installed", false);
    const auto status = state.addons->status_of(kSvpAddon);
    running = status && status->is(varnica::addons::AddonStatus::State::Running);
  }
  const json section = VARNICA_TRY(blocking_job<json>([&]() -> AppResult<json> {
    return app::get_settings_section(state.data_dir(), kSvpSection);
  }));
  // Without an object there is nowhere to put `status` and `presets`, so the stored value is
  // returned as it is.
  if (!section.is_object()) return http::json_response(section);
  // The presets keep the catalogue's order, so the answer is written in declared order.
  nlohmann::ordered_json answer(section);
  // The components the panels show. `ready` says they are all there, `running` whether the
  // sidecar is up: the panels tell "installed, not running" from "missing" by the two.
  json status = json::object();
  if (auto components = varnica::addons::svp_component_status(*state.addons)) {
    status = std::move(*components);
    // The component report has a `status` member of its own, which is left out of the object that
    // is itself sent as `status`.
    status.erase("status");
  } else {
    // A failed component check is only logged: `status` stays an empty object, `ready` becomes
    // false, and the settings can still be shown.
    log_warn(kSvpLogTarget, "[Settings] SVP components unknown: " + components.error().message());
  }
  const auto ready = status.find("ready");
  // Worked out before the members below are written. Only a JSON true counts, so a missing or
  // non-boolean value gives false and `ready` goes out as a boolean either way.
  const bool components_ready = ready != status.end() && *ready == true;
  status["installed"] = installed;
  status["running"] = running;
  status["ready"] = components_ready;
  answer["status"] = std::move(status);
  nlohmann::ordered_json presets = nlohmann::ordered_json::object();
  for (const auto& p : kPresets) {
    presets[p.key] = {{"name", p.name}, {"description", p.description}};
  }
  answer["presets"] = std::move(presets);
  http::Response r;
  r.headers.set("content-type", "application/json");
  // Written from the ordered value itself, because a plain json would sort the members by key. The
  // replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw. The -1
  // asks for compact output.
  r.body = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

AppResult<http::Response> update_svp_settings(const http::Request& request, app::AppState& state) {
  json body = VARNICA_TRY(http::json_body(request));
  if (body.is_object()) {
    // An integer outside the list is refused: 13 passes, 12 does not.
    if (const auto shader = body.find("shader"); shader != body.end()) {
      if (const auto value = signed_integer(*shader);
          value && std::find(kShaders.begin(), kShaders.end(), *value) == kShaders.end()) {
        return AppError::bad_request(fmt::format("Invalid shader {}. Must be one of: {}", *value,
                                                 fmt::join(kShaders, ", ")));
      }
    }
    // A frame rate out of range is corrected, not refused: 10 becomes 15, 240 becomes 144 and 60
    // stays. The corrected number is what gets stored.
    if (const auto fps = body.find("target_fps"); fps != body.end()) {
      if (const auto value = signed_integer(*fps)) {
        *fps = std::clamp(*value, kMinTargetFps, kMaxTargetFps);
      }
    }
    // Runs before the write, so a refused parameter leaves the file unchanged.
    if (auto refusal = svp_parameter_refusal(body)) return *refusal;
  }
  // The answer is the stored section merged over its defaults, so the client also sees members it
  // did not send.
  const json section = VARNICA_TRY(blocking_job<json>(
      [&] { return update_settings_section(state.data_dir(), kSvpSection, body); }));
  return http::json_response(section);
}

void register_svp_routes(http::Router& router, const std::shared_ptr<app::AppState>& state) {
  router.get("/api/settings/svp", with_state(state, get_svp_settings));
  router.post("/api/settings/svp", with_state(state, update_svp_settings));
  router.post("/api/settings/svp/play", with_state(state, play_svp_stream));
  router.post("/api/settings/svp/stop", with_state(state, stop_svp_streams));
  router.get("/api/settings/svp/stream/{stream_id}/{filename}",
             with_state(state, proxy_svp_stream_file));
  // Registered for every method: the handler itself tells POST, which opens a session, from the
  // rest.
  router.any("/api/settings/svp/sessions", with_state(state, open_svp_session));
  router.any("/api/settings/svp/sessions/{*path}", with_state(state, proxy_svp_session_path));
  router.post("/api/settings/svp/web/play", with_state(state, start_web_play));
  router.get("/api/settings/svp/web/status/{download_id}",
             with_state(state, get_web_download_status));
  router.get("/api/settings/svp/web/drm-check", with_state(state, check_web_drm));
}

}  // namespace varnica::routes::settings
