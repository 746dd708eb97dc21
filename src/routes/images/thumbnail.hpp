// GET /api/images/{image_id}/thumbnail: the image's WebP thumbnail, made again from one of
// its own files when the thumbnail file is missing. Only for an image that still has an
// available, kept file, and only for its current version. The handler runs on the blocking
// pool; concurrent regenerations of one thumbnail each write their own staging file.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "services/images/thumbnail.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

using services::images::kServedThumbnailSize;
using services::images::remake_thumbnail;

AppResult<http::Response> get_image_thumbnail(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
