// POST /api/settings/wd14-sidecar/import, /absorb and /export: the tag-file runs of the
// built-in add-on "wd14-sidecar", refused until it is installed. Each run waits for the
// process-wide run lock and works on a thread of its own, so queued runs never hold the
// blocking pool that tag tasks and other requests need.
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"
#include "services/wd14/operation.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::wd14_sidecar {

// The installed check, then the run on its own thread, waited for; a run that ended by an
// exception is Internal "Task join error: {cause}" (and leaves the run lock poisoned).
AppResult<services::wd14::Wd14Summary> run_wd14_route(app::AppState& state,
                                                      const services::wd14::Wd14Request& request,
                                                      services::wd14::Wd14Operation operation);

void register_wd14_routes(http::Router& router, const std::shared_ptr<app::AppState>& state);

}  // namespace varnica::routes::wd14_sidecar
