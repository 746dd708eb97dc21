// The /api/users routes: the accounts (list, create, read, change, delete), the login, the
// token check and the media token. Handlers run on the blocking pool.
#pragma once
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::users {

void register_user_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::users
