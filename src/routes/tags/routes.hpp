// The /api/tags routes: the tag list, the autocomplete, the statistics, one tag's row and
// its category. Handlers run on the blocking pool; each reads its query, calls one catalog
// function and answers its JSON.
#pragma once
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::tags {

// A router of the tag routes, to be nested under /api/tags.
http::Router tag_routes(std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::tags
