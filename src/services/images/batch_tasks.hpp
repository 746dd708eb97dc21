// Queueing one task per image for a batch of image ids of the primary library: each image's
// first existing file, from the directory database that holds it or the main database.
// Blocking; call from a blocking-pool job.
#pragma once
#include "db/library.hpp"
#include "server/zones.hpp"
#include "services/images/lookup.hpp"
#include "services/task_queue/control.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace varnica::services::images {

// Queues a `task_type` task for each id a caller restricted to `visible` may see; `succeeded`
// counts the tasks newly stored (a duplicate is no error and not counted). NotFound "Image not
// found" or "No file path found for image" is the error of that id.
BatchOutcome queue_image_tasks(db::Library& library, task_queue::WakeSignal& wake,
                               const server::VisibleDirectories& visible,
                               const std::vector<std::int64_t>& ids, std::string_view task_type);

}  // namespace varnica::services::images
