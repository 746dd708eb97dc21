// The library-wide maintenance jobs, over a library's watched folders in either store:
// queueing tagging or age detection per picture (into the queue of the primary library),
// forgetting missing files and remaking missing thumbnails. Blocking; call from a
// blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/access/zones.hpp"
#include "services/task_queue/control.hpp"

#include <cstdint>
#include <optional>

namespace varnica::services::library {

// Queues into the queue of `queue` (the primary library) a "tag" task for every picture of
// `library` without tags, addressed by its folder (and, for a library other than the primary
// one, by the library's uuid), in folder `only` when given, else in every folder (a
// main-database picture that several folders hold once); the number of tasks newly stored (an
// enqueue failure skips that picture). Folders outside `visible` are passed over as unknown.
AppResult<std::int64_t> queue_untagged_tagging(const db::Library& queue,
                                               task_queue::WakeSignal& wake, db::Library& library,
                                               std::optional<std::int64_t> only,
                                               const access::VisibleDirectories& visible);
// Queues an "age_detect" task for every picture of every folder of `library`, as above.
AppResult<std::int64_t> queue_age_detection(const db::Library& queue, task_queue::WakeSignal& wake,
                                            db::Library& library);

// Forgets the file rows of gone files in every folder, a picture with its last one, and its
// thumbnail once no picture of the library uses it; a folder that fails (its drive absent,
// say) is logged and left out. The number of file rows removed.
AppResult<std::int64_t> clean_missing_references(db::Library& library);

struct ThumbnailRegeneration {
  std::int64_t missing = 0;
  std::int64_t regenerated = 0;
  std::int64_t failed = 0;
};

// Makes the thumbnail of every present file whose thumbnail file is missing, in folder `only`
// when given, else in every folder.
AppResult<ThumbnailRegeneration> regenerate_missing_thumbnails(db::Library& library,
                                                               std::optional<std::int64_t> only);

}  // namespace varnica::services::library
