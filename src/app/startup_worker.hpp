// The start-up worker: one task on the runtime that brings the background services up once,
// in order, and ends. It runs while the HTTP server already serves; nothing waits for it.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace varnica::app {

struct AppState;

// Mounts the auto-mount libraries, then opens every watched folder of every library to the
// asset scope. Each step runs as one awaited job on the blocking pool; a failure is logged
// (or, for the asset scope, ignored) and the next step follows.
boost::asio::awaitable<void> run_startup_worker(std::shared_ptr<AppState> state);

}  // namespace varnica::app
