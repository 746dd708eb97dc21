// Serving an image's file as it lies on disk, with byte ranges and HEAD: the body shared by
// GET /api/images/{image_id}/file and the share link's media route. The body applies only the
// visibility it is given: the share link's route authorises its caller itself. Blocking; run
// from a handler on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/images/served_image.hpp"

#include <cstdint>
#include <string>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

// The whole answer for the image's file, as a caller restricted to `visible` may see it: 400
// for the keys require_served_keys asks for, the lookup's failures (logged as "[Media]"
// lines), 404 "File not found on disk", 503 "Drive is offline", else the file (200, 206, 304,
// 416 for unreadable or several ranges, 500 when it cannot be read).
http::Response serve_media_file(app::AppState& state, std::int64_t image_id,
                                const ImageQuery& query, const http::Request& request,
                                const services::access::VisibleDirectories& visible = std::nullopt);

// GET /api/images/{image_id}/file: the caller must see the directory.
AppResult<http::Response> get_image_file(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
