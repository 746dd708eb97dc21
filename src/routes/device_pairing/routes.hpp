// The /api/device-pairing routes: pairing grants and their exchange for a device token, and
// the host's list and revocation of paired devices. Handlers run on the blocking pool.
#pragma once
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::device_pairing {

void register_device_pairing_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::device_pairing
