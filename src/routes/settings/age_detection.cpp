/*
 * Installs the age detector, stores its on/off flag and reports its state. Installing goes through
 * a wrapper around the add-on installer, which turns both error results and exceptions into
 * Internal errors. The flag lives in the settings file, while the running and installing states
 * come from the add-on manager, so the status answer is put together from several sources read one
 * after another. Storing the flag neither starts nor stops the sidecar.
 */
#include "addons/catalog.hpp"
#include "addons/info.hpp"
#include "addons/install.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "http/readers.hpp"
#include "routes/settings/addon_settings.hpp"
#include "routes/settings/sections.hpp"
#include "routes/state_handler.hpp"

#include <fmt/format.h>

namespace varnica::routes::settings {
using nlohmann::json;

namespace {

constexpr std::string_view kAgeDetector = "age-detector";
constexpr std::string_view kAgeSection = "age_detection";
constexpr std::string_view kInstallFailed = "Failed to install age-detection addon: ";

// Anything but a stored boolean true counts as off: a missing member, a string "true" or a section
// that is not an object. Calling find before the is_object check is fine, because nlohmann::json
// returns end() for other types.
bool enabled_of(const json& section) {
  const auto it = section.find("enabled");
  return section.is_object() && it != section.end() && it->is_boolean() && it->get<bool>();
}

// An add-on for which the manager has no status counts as not running.
bool is_running(const app::AppState& state, std::string_view id) {
  const auto status = state.addons->status_of(id);
  return status && status->is(varnica::addons::AddonStatus::State::Running);
}

}  // namespace

AppResult<void> install_through_manager(app::AppState& state, std::string_view id,
                                        std::string_view failure_prefix) {
  // blocking_job calls the lambda at once on the current thread, so capturing by reference is
  // sound. An exception comes back as "Task join error: ..." without the failure prefix, which is
  // added to the installer's own error results.
  return blocking_job<void>([&]() -> AppResult<void> {
    if (auto r = varnica::addons::install_addon(*state.addons, id); !r) {
      return AppError::internal(fmt::format("{}{}", failure_prefix, r.error()));
    }
    return {};
  });
}

AppResult<http::Response> install_age_detection(const http::Request&, app::AppState& state) {
  // Replacing the packages of a running sidecar would pull them from under it.
  if (is_running(state, kAgeDetector)) {
    // Carries the same prefix as a failed install, so a client sees one form of message for both.
    return AppError::internal(
        fmt::format("{}Addon '{}' is running; stop it first", kInstallFailed, kAgeDetector));
  }
  // Returns early on failure, so the "installed" answer below is reached only after the installer
  // has reported success.
  VARNICA_TRY_VOID(install_through_manager(state, kAgeDetector, kInstallFailed));
  return http::json_response({{"status", "installed"},
                              {"addon_id", kAgeDetector},
                              {"message", "Age detection addon installed successfully"}});
}

AppResult<http::Response> toggle_age_detection(const http::Request& request, app::AppState& state) {
  const auto fields = VARNICA_TRY(http::JsonFields::from(request));
  const bool wanted = VARNICA_TRY(fields.boolean("enabled"));
  // The flag is read from the body before this write, so a bad body leaves the settings untouched.
  // The answer then reports the flag from the returned section, not the requested value.
  const json section = VARNICA_TRY(blocking_job<json>([&] {
    return update_settings_section(state.data_dir(), kAgeSection, {{"enabled", wanted}});
  }));
  return http::json_response({{"success", true}, {"enabled", enabled_of(section)}});
}

AppResult<http::Response> age_detection_status(const http::Request&, app::AppState& state) {
  bool installed = false;
  // Without a catalogue entry, or without an "installed" member in its info, the add-on is
  // reported as not installed rather than as an error.
  if (const auto* entry = varnica::addons::find_catalog_entry(kAgeDetector)) {
    installed = varnica::addons::addon_info(*state.addons, *entry).value("installed", false);
  }
  // Wrapped so that an exception while reading the settings becomes an Internal error instead of
  // leaving the handler.
  const json section = VARNICA_TRY(blocking_job<json>([&]() -> AppResult<json> {
    return app::get_settings_section(state.data_dir(), kAgeSection);
  }));
  return http::json_response({{"enabled", enabled_of(section)},
                              {"installed", installed},
                              {"running", is_running(state, kAgeDetector)},
                              {"installing", state.addons->disk_change_under_way(kAgeDetector)},
                              {"dependencies", json::object()}});
}

void register_addon_settings_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  router.post("/api/settings/age-detection/install", with_state(state, install_age_detection));
  router.post("/api/settings/age-detection/toggle", with_state(state, toggle_age_detection));
  router.get("/api/settings/age-detection/status", with_state(state, age_detection_status));
  register_whisper_routes(router, state);
}

}  // namespace varnica::routes::settings
