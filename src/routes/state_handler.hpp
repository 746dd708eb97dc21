// Route handlers written as (request, state) functions, bound to the shared state for the
// router. Header-only; used while the router is built.
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes {

using StateHandler = AppResult<http::Response> (*)(const http::Request&, app::AppState&);

inline http::Handler with_state(const std::shared_ptr<app::AppState>& state, StateHandler handler) {
  return [state, handler](const http::Request& request) { return handler(request, *state); };
}

}  // namespace varnica::routes
