// POST /api/images/upload: one file sent as a multipart form, imported into a watched folder
// of the library its `library_id` names (a form part, else the query; the primary library
// when neither does) through services/images/upload. The route is streamed: the file part goes
// to its staging file as it arrives, and a body over AppState::upload_body_limit is answered
// 413 "File too large (limit 1 GiB)". The handler runs on the blocking pool.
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
