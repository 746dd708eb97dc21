// The tag and age guardians: two coroutines started with the queue that, while their add-on
// runs, queue "tag" tasks for images without any tag and "age_detect" tasks for images never
// analysed, in the enabled directories that ask for it, in whichever store a folder keeps its
// pictures. Sweeps run on the blocking pool; the loops end at a wake-up that finds `running`
// false.
#pragma once
#include "core/app_error.hpp"
#include "services/task_queue/context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace varnica::services::task_queue {

// Untagged images read per directory and sweep.
inline constexpr std::int64_t kTagSweepLimit = 50;

// Queues a "tag" task (priority 0) for up to kTagSweepLimit untagged still images with an
// existing file in each enabled auto-tag directory on an online drive; the number queued.
// A directory that cannot be read is logged and skipped.
AppResult<std::uint32_t> tag_guardian_sweep(const TaskContext& context);

// Runs enqueue_age_detection_for_directory for every enabled auto-age directory.
AppResult<void> age_guardian_sweep(const TaskContext& context);

boost::asio::awaitable<void> tag_guardian_loop(const TaskContext& context);
boost::asio::awaitable<void> age_guardian_loop(const TaskContext& context);

}  // namespace varnica::services::task_queue
