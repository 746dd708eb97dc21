// POST /api/images/upload: one file sent as a multipart form, imported into a watched folder
// of the primary library (services/images/upload). The handler runs on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <string>
#include <string_view>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

AppResult<http::Response> upload_image(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
