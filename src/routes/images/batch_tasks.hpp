// POST /api/images/batch/extract-metadata, /batch/age-detect and /batch/retag: queue one
// background task per picture (`items` or `image_ids`, see lookup.hpp), naming one existing
// file of it.
// Handlers run on the blocking pool; the work itself is the task queue's.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <string_view>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

// Queues a task of `task_type` per id; `with_success` adds "success": true to the answer.
AppResult<http::Response> queue_image_tasks(const http::Request& request, app::AppState& state,
                                            std::string_view task_type, bool with_success);

}  // namespace varnica::routes::images
