// Queueing age detection for the images of one directory that were never analysed.
// Blocking; called from blocking jobs (the import completion task and the age guardian).
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/task_queue/control.hpp"

#include <cstdint>

namespace varnica::services::task_queue {

// Priority of the age-detection tasks queued for a directory.
inline constexpr std::int32_t kAgeDetectDirectoryPriority = 10;

// Queues an "age_detect" task (priority 10, de-duplicated by image) for every image of the
// directory whose `age_detection_data` is NULL and which has an existing file that is no
// video, when the directory's `auto_age_detect` is set. The number of tasks inserted.
AppResult<std::uint32_t> enqueue_age_detection_for_directory(db::Library& queue_library,
                                                             WakeSignal& wake,
                                                             db::Library& library,
                                                             std::int64_t directory_id);

}  // namespace varnica::services::task_queue
