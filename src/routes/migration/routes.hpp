// The /api/settings/migration routes: the storage mode and job state, the event stream,
// planning and validation, starting a migration or an import, stopping it, verification,
// clean-up and the deletion of the per-directory databases. All work on the primary
// library; they lie under /api/settings, so the access-control layer keeps them host-only.
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::migration {

void register_migration_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::migration
