// Curation: POST /api/images/{image_id}/curation-discard moves every active file of an image
// into a dumpster folder, POST /api/images/{image_id}/curation-restore moves them back. The
// image's record and tags stay; its file rows remember where each file came from. Moves never
// replace a file and are undone when a later step fails. Handlers run on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

AppResult<http::Response> curation_discard(const http::Request& request, app::AppState& state);
AppResult<http::Response> curation_restore(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
