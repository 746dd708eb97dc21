// GET /api/images/{image_id}: the full record of one image (its row, tags, file paths with
// their availability and the URLs of its thumbnail and file), counting one view. The
// handler runs on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "db/pool.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

AppResult<http::Response> get_image_detail(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
