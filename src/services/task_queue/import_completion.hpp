// The directory import completion task: makes the thumbnails a fast scan left out (on 1 to 8
// threads), fills perceptual hashes (copied from another directory of the library when it
// holds the same file hash), probes videos without a size or duration, and queues age
// detection. Blocking; run it as one job on the blocking pool. Stops between items when its
// token is cancelled.
#pragma once
#include "core/app_error.hpp"
#include "services/task_queue/context.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace varnica::services::task_queue {

// Thumbnail threads: VARNICA_TASK_QUEUE_WORKERS when it is a count, else the processor
// count (4 when unknown), kept within 1 to 8.
std::size_t thumbnail_thread_count(const std::optional<std::string>& env_value, unsigned processors);

AppResult<void> run_import_completion(const TaskContext& context, db::Library& library,
                                      std::int64_t directory_id, const CancellationToken& token);

}  // namespace varnica::services::task_queue
