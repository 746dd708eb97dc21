/*
 * Reads and changes the Auto Tagger's stored settings and makes a running sidecar pick up the
 * change. A POST body is checked and its thresholds are adjusted in place, then it is written to
 * the settings file, and last the sidecar is restarted if it was running beforehand. The checks
 * come before the write, so a rejected body changes nothing. The order of write and restart
 * matters, since the new process must find the new values.
 */
#include "routes/settings/routes.hpp"

#include "addons/catalog.hpp"
#include "addons/manager.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "http/readers.hpp"
#include "routes/settings/sections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace varnica::routes::settings {
using nlohmann::json;

namespace {

constexpr const char* kSection = "auto_tagger";
constexpr std::array<std::string_view, 3> kModels = {"vit-v3", "eva02-large-v3", "swinv2-v3"};
constexpr std::array<std::string_view, 3> kDevices = {"auto", "cuda", "cpu"};

// A text member, when present, must be one of `allowed`; other types are stored unchecked.
AppResult<void> check_choice(const json& body, const char* key, std::string_view what,
                             const std::array<std::string_view, 3>& allowed) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  const auto& value = it->get_ref<const std::string&>();
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return {};
  // With device "gpu" the message reads: Invalid Auto Tagger device 'gpu'. Must be one of: auto,
  // cuda, cpu.
  return AppError::bad_request(fmt::format("Invalid Auto Tagger {} '{}'. Must be one of: {}", what,
                                           value, fmt::join(allowed, ", ")));
}

// A threshold, when present, must be a number; it is stored clamped into 0 to 1, as a float.
AppResult<void> clamp_threshold(json& body, const char* key) {
  // Edits the caller's body, so the clamped value is what gets stored: 1.7 becomes 1.0 and -0.2
  // becomes 0.0. A missing key is left out, but an explicit null or a text such as "0.5" is
  // refused.
  const auto it = body.find(key);
  if (it == body.end()) return {};
  if (!it->is_number()) return AppError::bad_request(fmt::format("{} must be a number", key));
  *it = std::clamp(it->get<double>(), 0.0, 1.0);
  return {};
}

}  // namespace

AppResult<http::Response> get_auto_tagger_settings(const http::Request&, app::AppState& state) {
  return http::json_response(app::get_settings_section(state.data_dir(), kSection));
}

AppResult<http::Response> post_auto_tagger_settings(const http::Request& request,
                                                    app::AppState& state) {
  json body = VARNICA_TRY(http::json_body(request));
  // The helpers below look members up by key, and the body is stored as a settings section, so an
  // array or a bare value is refused here.
  if (!body.is_object()) return AppError::bad_request("Auto Tagger settings must be an object");
  VARNICA_TRY_VOID(check_choice(body, "model", "model", kModels));
  VARNICA_TRY_VOID(check_choice(body, "device", "device", kDevices));
  VARNICA_TRY_VOID(clamp_threshold(body, "general_threshold"));
  VARNICA_TRY_VOID(clamp_threshold(body, "character_threshold"));

  varnica::addons::AddonManager& manager = *state.addons;
  const auto status = manager.status_of(varnica::addons::kAutoTagger);
  // Taken before the write and the restart. A sidecar that was not running is left that way;
  // saving settings does not start it.
  const bool was_running = status && status->is(varnica::addons::AddonStatus::State::Running);
  // From here on the new settings are stored. If the stop or start below fails, the client gets an
  // Internal error although the file already holds the new values.
  json stored = VARNICA_TRY(update_settings_section(state.data_dir(), kSection, body));
  // The sidecar reads its settings only at start.
  if (was_running) {
    // A failed stop returns before start_sidecar, so no start is attempted on top of a sidecar
    // that could not be stopped.
    if (auto r = manager.stop_addon(varnica::addons::kAutoTagger, false); !r) {
      return AppError::internal(r.error());
    }
    if (auto r = manager.start_sidecar(varnica::addons::kAutoTagger); !r) {
      return AppError::internal(r.error());
    }
  }
  return http::json_response(std::move(stored));
}

}  // namespace varnica::routes::settings
