// The start-up worker: one task on the runtime that brings the background services up once,
// in order, and ends. It runs while the HTTP server already serves; nothing waits for it.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace varnica::services::task_queue {
struct TaskContext;
}

namespace varnica::app {

struct AppState;

// Mounts the auto-mount libraries, opens every watched folder of every library to the asset
// scope, starts the directory watcher and the task queue, then starts the add-ons that were
// running when the program last stopped. Each step runs as one awaited job on the blocking
// pool; a failure is logged (or, for the asset scope, ignored) and the next step follows.
boost::asio::awaitable<void> run_startup_worker(std::shared_ptr<AppState> state);

// What the task queue's workers get of the state: its libraries, channels, pools, the file
// tracker and the add-on manager's view.
std::shared_ptr<const services::task_queue::TaskContext> task_queue_context(
    const std::shared_ptr<AppState>& state);

}  // namespace varnica::app
