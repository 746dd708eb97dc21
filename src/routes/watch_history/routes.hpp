// The /api/watch-history routes: save, read and forget one video's position, forget all,
// and the continue-watching list. Handlers run on the blocking pool; each reads its input
// and calls one watch-history function.
#pragma once
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::watch_history {

// A router of the watch-history routes, to be nested under /api/watch-history.
http::Router watch_history_routes(std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::watch_history
