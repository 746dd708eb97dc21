// The one place where every HTTP route of the program is registered and wrapped in its layers.
// Called once per server start, on the starting thread.
#pragma once
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes {

// Builds the router: the routes in their fixed order, then the layers around them.
http::Router build_router(std::shared_ptr<app::AppState> state);

// GET /api: {"name":"Varnica","status":"running","version":...}.
http::Response api_info();
// GET /health: {"status":"healthy"}.
http::Response health_check();

}  // namespace varnica::routes
