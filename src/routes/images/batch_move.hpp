// POST /api/images/batch/move: moves the media files of chosen pictures (`items` or
// `image_ids`, see lookup.hpp) into the folder of watched directory `target_directory_id` of
// library `target_library_id` (absent: the primary library), never replacing a file there (a clash
// takes the next free name "stem_n.ext"); the images' rows stay in their own directory databases
// with their paths updated. The handler runs on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "services/images/batch_move.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

using services::images::numbered_name;

AppResult<http::Response> batch_move_images(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
