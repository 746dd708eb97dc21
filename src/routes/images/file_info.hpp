// GET /api/images/media/file-info?path=: the canonical path and size of one file that lies
// inside a watched directory the caller may see. The handler runs on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

AppResult<http::Response> get_file_info(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
