#include "app/startup_worker.hpp"

#include "app/asset_grants.hpp"
#include "app/auto_mount.hpp"
#include "app/runtime.hpp"
#include "app/state.hpp"
#include "core/log.hpp"

namespace varnica::app {
namespace {

constexpr const char* kLogTarget = "varnica_lib";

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

  // Next in order, each added with its service: the directory watcher, the task queue with
  // its workers and guardians, then resuming the add-ons enabled at the last run.
}

}  // namespace varnica::app
