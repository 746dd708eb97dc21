// What the queue's workers and task bodies use of the application: the libraries, the event
// channels, the queue control, the blocking pool, the file tracker's services and the timings. Built once by the composition root (or by a test); shared read-only by
// every worker, so all of its members must be safe to use from any thread.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/task_queue/addons.hpp"
#include "services/task_queue/control.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace varnica::services {
struct EventChannels;
}

namespace varnica::services::task_queue {

struct VerifyCounts {
  std::uint64_t verified = 0;
  std::uint64_t deleted = 0;
  std::uint64_t offline = 0;
};

// The file tracker's operations the task bodies call, given by the composition root; a body
// whose service is missing fails with a readable error.
struct FileServices {
  // Removes the records of the directory's vanished files; the number removed.
  std::function<AppResult<std::uint64_t>(db::Library&, std::int64_t directory_id)>
      clean_missing_files;
  // Re-checks each recorded file of the directory against the disk.
  std::function<AppResult<VerifyCounts>(db::Library&, std::int64_t directory_id)>
      verify_directory_files;
};

struct QueueTimings {
  std::chrono::milliseconds idle_wait{5'000};    // longest idle wait for the wake signal
  std::chrono::milliseconds pause_poll{2'000};   // sleep of a paused worker
  std::chrono::milliseconds error_pause{2'000};  // sleep after a claim or finish error
  // The longest such sleep: each failure of a burst doubles it up to this. Also the longest
  // wait of a task put back for lack of space.
  std::chrono::milliseconds error_pause_max{30'000};
  // One second of back-off is this long for the retry wake-up (the stored retry time is
  // always in whole seconds).
  std::chrono::milliseconds backoff_unit{1'000};
  // The guardians' sleeps: before the first sweep and after each one.
  std::chrono::milliseconds tag_guardian_first_wait{300'000};
  std::chrono::milliseconds tag_guardian_interval{300'000};
  std::chrono::milliseconds age_guardian_first_wait{30'000};
  std::chrono::milliseconds age_guardian_interval{300'000};
};

struct TaskContext {
  db::LibraryRegistry& libraries;  // the queue lives in the primary library's main database
  services::EventChannels& events;
  std::shared_ptr<TaskQueueControl> control;
  boost::asio::thread_pool& blocking;  // database and file work
  boost::asio::any_io_executor executor;  // the runtime the workers and timers run on
  FileServices files;
  QueueTimings timings;
  // Keeps alive whatever owns the objects referenced above (the application state), for
  // as long as a worker holds the context.
  std::shared_ptr<const void> owner;
  // The add-on manager's status and sidecar URLs, for the tag and age tasks and guardians.
  AddonLookup addons;
};

}  // namespace varnica::services::task_queue
