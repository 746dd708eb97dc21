#include "app/startup_worker.hpp"

#include "addons/manager.hpp"
#include "app/asset_grants.hpp"
#include "app/auto_mount.hpp"
#include "app/environment.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "services/directory_watcher/watcher.hpp"
#include "services/file_tracker.hpp"
#include "services/importer/import.hpp"
#include "services/importer/thumbnail_store.hpp"
#include "services/task_queue/metadata_queueing.hpp"
#include "services/task_queue/orientation_task.hpp"
#include "services/task_queue/task_store.hpp"
#include "services/task_queue/worker.hpp"

#include <fmt/format.h>

namespace varnica::app {
namespace {

constexpr const char* kStartupLogTarget = "varnica_lib";

namespace tq = services::task_queue;
namespace watch = services::directory_watcher;

tq::FileServices file_services() {
  tq::FileServices files;
  files.clean_missing_files = [](db::Library& library,
                                 std::int64_t directory_id) -> AppResult<std::uint64_t> {
    auto removed = VARNICA_TRY(services::clean_missing_files(library, directory_id));
    return static_cast<std::uint64_t>(removed);
  };
  files.verify_directory_files = [](db::Library& library,
                                    std::int64_t directory_id) -> AppResult<tq::VerifyCounts> {
    auto c = VARNICA_TRY(services::verify_directory_files(library, directory_id));
    return tq::VerifyCounts{static_cast<std::uint64_t>(c.verified),
                            static_cast<std::uint64_t>(c.deleted),
                            static_cast<std::uint64_t>(c.drive_offline)};
  };
  return files;
}

// The watcher's view of the state. Its callbacks hold the state weakly: the state holds the
// watcher, and neither may keep the other alive.
watch::WatcherServices watcher_services(const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  watch::WatcherServices s;
  s.executor = state->runtime.executor();
  s.blocking = &state->runtime.blocking();
  s.events = state->events;
  s.all_libraries = [weak] {
    auto st = weak.lock();
    return st ? st->libraries.all_libraries() : std::vector<std::shared_ptr<db::Library>>{};
  };
  s.import_file = [weak](const std::shared_ptr<db::Library>& library, const std::string& path,
                         std::int64_t directory_id) -> AppResult<bool> {
    auto st = weak.lock();
    if (!st) return false;
    auto outcome = VARNICA_TRY(services::importer::import_file(st->events->library, *library, path,
                                                               directory_id, /*fast_import=*/true));
    tq::queue_imported_metadata(*st->libraries.primary(), st->task_queue_control->wake, *library,
                                outcome, path);
    return outcome.status == services::importer::ImportStatus::Imported;
  };
  s.enqueue_task = [weak](std::string_view type, const nlohmann::json& payload,
                          int priority) -> AppResult<std::optional<std::int64_t>> {
    auto st = weak.lock();
    if (!st) return std::optional<std::int64_t>{};
    return tq::enqueue_task(*st->libraries.primary(), st->task_queue_control->wake, type, payload,
                            priority);
  };
  s.allow_asset_directory = [weak](const std::string& path) {
    if (auto st = weak.lock()) allow_asset_directory(*st, path);
  };
  return s;
}

}  // namespace

std::shared_ptr<const tq::TaskContext> task_queue_context(const std::shared_ptr<AppState>& state) {
  tq::QueueTimings timings;
  if (const auto wait = resolve_tag_guardian_wait()) {
    timings.tag_guardian_first_wait = *wait;
    timings.tag_guardian_interval = *wait;
  }
  if (const auto longest = resolve_task_retry_max()) timings.error_pause_max = *longest;
  return std::make_shared<tq::TaskContext>(tq::TaskContext{
      state->libraries, *state->events, state->task_queue_control, state->runtime.blocking(),
      state->runtime.executor(), file_services(), timings, state, state->addons->lookup()});
}

boost::asio::awaitable<void> run_startup_worker(std::shared_ptr<AppState> state) {
  auto& blocking = state->runtime.blocking();

  auto mounted = co_await run_blocking(blocking, [&] { return auto_mount_libraries(*state); });
  if (!mounted) {
    log_error(kStartupLogTarget,
              "[Libraries] Auto-mount worker failed: " + mounted.error().message);
  } else if (!*mounted) {
    log_error(kStartupLogTarget, "[Libraries] Auto-mount failed: " + mounted->error().message);
  }

  // A thumbnail's temporary left by a kill is never renamed into place; only space is lost.
  (void)co_await run_blocking(blocking, [&] {
    for (const auto& library : state->libraries.all_libraries()) {
      const auto removed = services::importer::remove_thumbnail_temporaries(library->thumbnails_dir());
      if (removed > 0) {
        log_info(kStartupLogTarget,
                 fmt::format("[Startup] Removed {} unfinished thumbnail file(s) of library {}", removed,
                             library->name));
      }
    }
  });

  // After the auto-mount, so the folders of the libraries just mounted are granted too.
  (void)co_await run_blocking(blocking, [&] { allow_watched_asset_dirs(*state); });
  // Before anything checks a file: a drive unplugged since the last run then reads as offline.
  (void)co_await run_blocking(blocking, [&] {
    for (const auto& library : state->libraries.all_libraries())
      services::remember_mount_points(*library);
  });

  // Pictures imported before their orientation was read are checked once, folder by folder.
  (void)co_await run_blocking(blocking, [&] {
    const auto queued =
        tq::queue_orientation_checks(state->libraries, state->task_queue_control->wake);
    if (queued > 0) {
      log_info(kStartupLogTarget,
               fmt::format("[Startup] Queued the orientation check of {} folder(s)", queued));
    }
  });

  // Then the directory watcher, the task queue and the add-ons enabled at the last run.
  state->watcher.set(watch::start_directory_watcher(watcher_services(state)));

  // Task queue: stuck tasks reset, workers started, then the tag and age guardians. (The awaitable
  // is made outside the co_await: g++ 12 destroys temporaries of a co_await expression twice.)
  auto start_queue = services::task_queue::start_task_queue(task_queue_context(state));
  co_await std::move(start_queue);

  auto resumed = co_await run_blocking(blocking, [&] { state->addons->resume_enabled_sidecars(); });
  if (!resumed)
    log_error(kStartupLogTarget, "[AddonManager] Addon resume failed: " + resumed.error().message);
}

}  // namespace varnica::app
