// Registration of the routes that act on one image under /api/images.
#pragma once
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

void register_single_image_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::images
