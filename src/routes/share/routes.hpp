// The /api/share routes: creating and ending share sessions, their information, the host's
// playback sync, the guests' event stream, the one-segment HLS playlist and its media file,
// and the network information of the sharing view. Handlers run on the blocking pool.
#pragma once
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::share {

void register_share_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::share
