// PATCH /api/images/{image_id}/rating: sets one image's content rating, in the named
// directory's database, else the first directory database holding the id, else the
// library's main database. The handler runs on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <string_view>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

// True for "pg", "pg13", "r", "x" and "xxx", compared exactly.
bool is_rating(std::string_view text);

AppResult<http::Response> update_rating(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
