// Removing images from the library: DELETE /api/images/{image_id} (one image of a named
// directory) and POST /api/images/batch/delete (ids of the primary library). The rows of one
// image go in one transaction; the media files only when asked; the thumbnail and preview
// frames once no other image of the library shares the content. Handlers run on the
// blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

AppResult<http::Response> delete_image(const http::Request& request, app::AppState& state);
AppResult<http::Response> batch_delete_images(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
