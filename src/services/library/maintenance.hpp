// The library-wide maintenance jobs of the primary library: queueing tagging or age detection
// per image, forgetting missing files and remaking missing thumbnails. Blocking; call from a
// blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/task_queue/control.hpp"

#include <cstdint>
#include <optional>

namespace varnica::services::library {

// Queues a "tag" task for every image without tags, in directory `only` when given, else in
// every directory; the number of tasks newly stored (an enqueue failure skips that image).
AppResult<std::int64_t> queue_untagged_tagging(db::Library& library, task_queue::WakeSignal& wake,
                                               std::optional<std::int64_t> only);
// Queues an "age_detect" task for every image of every directory.
AppResult<std::int64_t> queue_age_detection(db::Library& library, task_queue::WakeSignal& wake);

// Forgets the missing files of every directory; a directory that fails is logged and left out.
// The number of file records removed.
std::int64_t clean_missing_references(db::Library& library);

struct ThumbnailRegeneration {
  std::int64_t missing = 0;
  std::int64_t regenerated = 0;
  std::int64_t failed = 0;
};

// Makes the thumbnail of every present file whose thumbnail file is missing, in directory
// `only` when given, else in every directory.
AppResult<ThumbnailRegeneration> regenerate_missing_thumbnails(db::Library& library,
                                                               std::optional<std::int64_t> only);

}  // namespace varnica::services::library
