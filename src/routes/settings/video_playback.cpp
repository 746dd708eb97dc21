/*
 * Reads and updates the stored video playback settings, and moves the older native_video_enabled
 * flag over to desktop_player_mode. Both handlers run the migration before they touch the section,
 * so old settings files are converted on first use. The update handler checks and normalises the
 * client's members first and writes only when they pass.
 */
#include "routes/settings/routes.hpp"

#include "app/settings.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "http/readers.hpp"
#include "routes/settings/sections.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace varnica::routes::settings {
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "varnica_lib::routes::settings";
constexpr const char* kVideoPlaybackSection = "video_playback";
constexpr const char* kMode = "desktop_player_mode";
constexpr const char* kLegacyFlag = "native_video_enabled";
constexpr std::array<std::string_view, 3> kModes = {"react", "native", "native_svp"};
constexpr std::int64_t kMinDelay = 1;
constexpr std::int64_t kMaxDelay = 30;

// The type test must come first, because get_ref throws when the value is not a string.
bool is_mode(const json& v) {
  return v.is_string() &&
         std::find(kModes.begin(), kModes.end(), v.get_ref<const std::string&>()) != kModes.end();
}

// An absent member and one that is not a boolean both read as false.
bool bool_member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Running it again is harmless: once a valid mode is stored and the flag is gone, the edit returns
// false without changing anything.
void migrate_desktop_player_mode(const std::filesystem::path& root) {
  auto done = edit_settings(root, [](json& stored) -> AppResult<bool> {
    if (!stored.is_object()) return false;
    const auto svp = stored.find("svp");
    const bool svp_on = svp != stored.end() && svp->is_object() && bool_member(*svp, "enabled");
    // operator[] adds a null entry when the section is absent, so absent and null both become an
    // empty object. A section of another type is left untouched.
    json& section = stored[kVideoPlaybackSection];
    if (section.is_null()) section = json::object();
    if (!section.is_object()) return false;
    std::string mode;
    // A valid stored mode wins over the flag. With no mode, the flag set and svp.enabled true, the
    // result is "native_svp"; with the flag unset it is "react".
    if (section.contains(kMode) && is_mode(section[kMode])) {
      mode = section[kMode].get<std::string>();
    } else if (bool_member(section, kLegacyFlag)) {
      mode = svp_on ? "native_svp" : "native";
    } else {
      mode = "react";
    }
    // An unknown stored mode also counts as needing a change, since it differs from the "react" or
    // flag-based value chosen above.
    const bool needed =
        !section.contains(kMode) || section[kMode] != mode || section.contains(kLegacyFlag);
    if (!needed) return false;
    section[kMode] = mode;
    section.erase(kLegacyFlag);
    return true;
  });
  // A failed write is only logged, so the calling handler still goes on to its own work.
  if (!done) {
    log_warn(kLogTarget,
             fmt::format("Failed to persist desktop player migration: {}", done.error().message()));
  }
}

AppResult<http::Response> get_video_playback(const http::Request&, app::AppState& state) {
  migrate_desktop_player_mode(state.data_dir());
  return http::json_response(app::get_settings_section(state.data_dir(), kVideoPlaybackSection));
}

AppResult<http::Response> post_video_playback(const http::Request& request, app::AppState& state) {
  auto body = http::json_body(request);
  if (!body) return body.error();
  json update = std::move(*body);
  if (!update.is_object()) return AppError::bad_request("video playback update must be an object");

  const auto delay = update.find("auto_advance_delay");
  // Whole numbers are clamped, so 0 becomes 1 and 99 becomes 30. Values of other types, such as
  // 2.5, pass through unchanged.
  if (delay != update.end() && delay->is_number_integer()) {
    // Non-negative integers are parsed as unsigned, and one above the signed maximum would turn
    // negative in the conversion and be clamped to 1.
    if (delay->is_number_unsigned() &&
        delay->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      // Too large for a signed 64-bit number: stored as given.
    } else {
      *delay = std::clamp(delay->get<std::int64_t>(), kMinDelay, kMaxDelay);
    }
  }
  if (update.contains(kMode)) {
    if (!update[kMode].is_string())
      return AppError::bad_request("desktop_player_mode must be a string");
    if (!is_mode(update[kMode])) {
      return AppError::bad_request(
          fmt::format("desktop_player_mode must be one of: {}", fmt::join(kModes, ", ")));
    }
  }
  if (update.contains(kLegacyFlag)) {
    if (!update[kLegacyFlag].is_boolean()) {
      return AppError::bad_request("native_video_enabled must be a boolean");
    }
    // An explicit mode in the same request wins over the flag. The flag alone gives "native" or
    // "react", never "native_svp", and is then erased so that it is not stored again.
    if (!update.contains(kMode))
      update[kMode] = update[kLegacyFlag].get<bool>() ? "native" : "react";
    update.erase(kLegacyFlag);
  }
  for (const char* key : {"native_video_force_copy", "native_video_diagnostics"}) {
    if (update.contains(key) && !update[key].is_boolean()) {
      return AppError::bad_request(fmt::format("{} must be a boolean", key));
    }
  }
  // Runs after the checks, so a refused request leaves the settings file alone, and before the
  // update, so an old flag is converted even when the request names no mode.
  migrate_desktop_player_mode(state.data_dir());
  return http::json_response(
      VARNICA_TRY(update_settings_section(state.data_dir(), kVideoPlaybackSection, update)));
}

}  // namespace varnica::routes::settings
