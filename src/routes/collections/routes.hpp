// The /api/collections routes: whole collections and their items, all in the primary
// library. Handlers run on the blocking pool; each reads its path, query and body and calls
// one store function.
#pragma once
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::collections {

// A router of the collection routes, to be nested under /api/collections.
http::Router collection_routes(std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::collections
