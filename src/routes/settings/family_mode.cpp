/*
 * Keeps the family-mode lock and the PIN that opens it. The lock itself is a flag in the shared
 * state, while the PIN hash and the two options are in the settings file. Locking, unlocking and
 * switching the mode off set the flag first and then publish the new state on the library event
 * channel, so listeners hear of a change after it holds. Unlocking passes through the per-address
 * limiter before the costly PIN check.
 */
#include "routes/settings/routes.hpp"

#include "app/settings.hpp"
#include "app/state.hpp"
#include "http/readers.hpp"
#include "routes/settings/pin_hash.hpp"
#include "routes/settings/sections.hpp"
#include "services/access/zones.hpp"
#include "services/events.hpp"

#include <fmt/format.h>

namespace varnica::routes::settings {
using nlohmann::json;

namespace {

constexpr std::string_view kFamilyModeSection = "family_mode";
constexpr std::string_view kEvent = "family_mode";
constexpr std::size_t kMinPinLength = 4;

void publish_lock(app::AppState& state, bool locked) {
  services::emit_event(state.events->library, kEvent, {{"is_locked", locked}});
}

// A member of the wrong type is treated like a missing one, so a damaged settings file gives the
// default instead of an exception.
bool flag_or(const json& section, const char* key, bool fallback) {
  const auto it = section.find(key);
  return it != section.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The number of characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "é" is the bytes C3 A9: only
  // C3 counts, giving 1. The minimum PIN length is thus measured in characters, not bytes.
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

AppResult<http::Response> get_family_mode(const http::Request&, app::AppState& state) {
  const bool locked = state.family_mode_locked.load();
  const json section = app::get_settings_section(state.data_dir(), kFamilyModeSection);
  const auto hash = section.find("pin_hash");
  // An empty hash text counts as no PIN. The client learns whether a PIN exists, not its hash.
  const bool has_pin =
      hash != section.end() && hash->is_string() && !hash->get_ref<const std::string&>().empty();
  // Keys in ascending order, as the record lists them.
  return http::json_response({{"auto_lock_on_start", flag_or(section, "auto_lock_on_start", true)},
                              {"enabled", flag_or(section, "enabled", false)},
                              {"has_pin", has_pin},
                              {"is_locked", locked}});
}

AppResult<http::Response> configure_family_mode(const http::Request& request,
                                                app::AppState& state) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto enabled = fields->optional_boolean("enabled");
  if (!enabled) return enabled.error();
  auto pin = fields->optional_text("pin");
  if (!pin) return pin.error();
  auto auto_lock = fields->optional_boolean("auto_lock_on_start");
  if (!auto_lock) return auto_lock.error();

  // The body is parsed first, so a malformed request from another machine gets its parse error,
  // and a well-formed one gets this refusal. Nothing has been written at this point.
  if (services::access::classify_client_zone(request.peer_ip) !=
      services::access::ClientZone::Localhost) {
    return AppError::forbidden("Family mode configuration is only accessible from localhost");
  }
  json update = json::object();
  // Each field is a result holding an optional: one star reaches the optional, two its value.
  // Testing *enabled asks whether the member was sent, so an explicit false still enters the
  // update and an omitted member does not.
  if (*enabled) update["enabled"] = **enabled;
  if (*auto_lock) update["auto_lock_on_start"] = **auto_lock;
  if (*pin) {
    if (char_count(**pin) < kMinPinLength) {
      return AppError::bad_request("PIN must be at least 4 characters");
    }
    // Only the hash goes into the update; the PIN text is never written.
    update["pin_hash"] = VARNICA_TRY(hash_pin(**pin));
  }
  json section = VARNICA_TRY(update_settings_section(state.data_dir(), kFamilyModeSection, update));
  // Switching the mode off also releases the lock. This follows the write, so a failed write
  // leaves the lock as it was. Switching the mode on, or omitting the member, does not touch the
  // lock.
  if (*enabled && !**enabled) {
    state.family_mode_locked.store(false);
    publish_lock(state, false);
  }
  // The hash stays on the machine: no answer carries it.
  section.erase("pin_hash");
  return http::json_response(section);
}

AppResult<http::Response> lock_family_mode(const http::Request&, app::AppState& state) {
  // The lock is set in memory alone; the settings file is not written.
  state.family_mode_locked.store(true);
  publish_lock(state, true);
  return http::json_response({{"is_locked", true}, {"success", true}});
}

AppResult<http::Response> unlock_family_mode(const http::Request& request, app::AppState& state) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto pin = fields->text("pin");
  if (!pin) return pin.error();

  const std::string& ip = request.peer_ip;
  auto refuse_locked_out = [](std::int64_t seconds) {
    return AppError::too_many_requests(
        fmt::format("Too many incorrect PIN attempts. Try again in {} seconds.", seconds));
  };
  // A locked-out address is turned away before the settings are read or any hashing is done.
  if (auto wait = state.pin_unlock_limiter.retry_after(ip, state.clock->steady_now())) {
    return refuse_locked_out(*wait);
  }
  const json section = app::get_settings_section(state.data_dir(), kFamilyModeSection);
  const auto stored = section.find("pin_hash");
  // An empty text passes this test and fails the format check below, so it gives an Internal error
  // rather than this message.
  if (stored == section.end() || !stored->is_string()) {
    return AppError::bad_request("No PIN has been configured for family mode");
  }
  const std::string& hash = stored->get_ref<const std::string&>();
  // Done before an attempt is reserved, so a damaged stored hash does not cost the client one of
  // its tries.
  if (auto invalid = check_phc_string(hash)) {
    return AppError::internal("Invalid stored hash: " + *invalid);
  }
  // The attempt counts as wrong until the PIN proves right, so a burst of parallel guesses
  // cannot all slip past the lock-out check.
  const auto reserved_at = state.clock->steady_now();
  // Asked again because parallel requests from the same address may have used up the attempts
  // since the first check.
  if (auto wait = state.pin_unlock_limiter.reserve_attempt(ip, reserved_at)) {
    return refuse_locked_out(*wait);
  }
  // Returning here leaves the reserved attempt counted against the address; only the success path
  // below clears it.
  if (!verify_pin(*pin, hash)) return AppError::forbidden("Invalid PIN");
  state.pin_unlock_limiter.clear_unlock_attempts(ip, reserved_at);
  state.family_mode_locked.store(false);
  publish_lock(state, false);
  return http::json_response({{"is_locked", false}, {"success", true}});
}

}  // namespace varnica::routes::settings
