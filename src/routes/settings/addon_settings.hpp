// The settings routes of two add-ons: the age detector's install, flag and status under
// /api/settings/age-detection. Handlers are synchronous and run on the blocking pool; an
// install holds its request for the whole pip run.
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::settings {

// Runs a blocking step of a route; an exception out of it is Internal "Task join error: {}".
template <class T>
AppResult<T> blocking_job(const std::function<AppResult<T>()>& job) {
  try {
    return job();
  } catch (const std::exception& e) {
    return AppError::internal(std::string("Task join error: ") + e.what());
  }
}

// Installs the add-on `id` through the add-on manager (refused while another change of its
// files runs); an installer failure is Internal "{failure_prefix}{message}".
AppResult<void> install_through_manager(app::AppState& state, std::string_view id,
                                        std::string_view failure_prefix);

// POST /api/settings/age-detection/install, POST .../toggle, GET .../status.
AppResult<http::Response> install_age_detection(const http::Request& request, app::AppState& state);
AppResult<http::Response> toggle_age_detection(const http::Request& request, app::AppState& state);
AppResult<http::Response> age_detection_status(const http::Request& request, app::AppState& state);

// Registers every route above on `router` at its full path.
void register_addon_settings_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::settings
