// Queueing one task per picture of a batch: each picture's first existing file in the store
// that holds it (a folder's own files, or a main-database picture's files the caller sees).
// Blocking; call from a blocking-pool job.
#pragma once
#include "db/library.hpp"
#include "services/images/lookup.hpp"
#include "services/task_queue/control.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace varnica::services::images {

// Queues a `task_type` task, in the primary library's queue, for each picture the caller may
// see; `succeeded` counts the tasks newly stored (a duplicate is no error and not counted).
// NotFound "Image not found" or "No file path found for image" is the error of that picture.
BatchOutcome queue_image_tasks(const db::LibraryRegistry& registry, LibraryResolver& libraries,
                               task_queue::WakeSignal& wake, const std::vector<ImageRef>& refs,
                               std::string_view task_type);

}  // namespace varnica::services::images
