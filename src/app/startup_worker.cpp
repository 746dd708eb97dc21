#include "app/startup_worker.hpp"

#include "app/asset_grants.hpp"
#include "app/auto_mount.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "services/task_queue/worker.hpp"

namespace varnica::app {
namespace {

constexpr const char* kLogTarget = "varnica_lib";

std::shared_ptr<const services::task_queue::TaskContext> task_queue_context(const std::shared_ptr<AppState>& state) {
  return std::make_shared<services::task_queue::TaskContext>(services::task_queue::TaskContext{
      state->libraries, *state->events, state->task_queue_control, state->runtime.blocking(),
      state->runtime.executor(), {}, {}, state});
}

}  // namespace

boost::asio::awaitable<void> run_startup_worker(std::shared_ptr<AppState> state) {
  auto& blocking = state->runtime.blocking();

  auto mounted = co_await run_blocking(blocking, [&] { return auto_mount_libraries(*state); });
  if (!mounted) {
    log_error(kLogTarget, "[Libraries] Auto-mount worker failed: " + mounted.error().message);
  } else if (!*mounted) {
    log_error(kLogTarget, "[Libraries] Auto-mount failed: " + mounted->error().message);
  }

  // After the auto-mount, so the folders of the libraries just mounted are granted too.
  (void)co_await run_blocking(blocking, [&] { allow_watched_asset_dirs(*state); });

  // Next in order, each added with its service: the directory watcher, then the task queue,
  // then resuming the add-ons enabled at the last run.

  // Task queue: stuck tasks reset, workers started. The file tracker's services and the
  // tag and age guardians join it when they are built. (The awaitable is made outside the
  // co_await: g++ 12 destroys temporaries of a co_await expression twice.)
  auto start_queue = services::task_queue::start_task_queue(task_queue_context(state));
  co_await std::move(start_queue);
}

}  // namespace varnica::app
