/*
 * Two periodic loops find pictures that still lack tags or an age analysis and turn them into
 * queued tasks. Each loop sleeps, asks whether its add-on runs, passes the stop's gate and then
 * runs a plain sweep function on the blocking pool. A sweep goes library by library, reads the
 * watched folders and queues work folder by folder; the enqueue calls get the primary library as
 * well as the one that holds the pictures. Both coroutines keep the context by reference, so it
 * must outlive them.
 */
#include "services/task_queue/guardians.hpp"

#include "core/log.hpp"
#include "platform/mounts.hpp"
#include "services/folder_store/tag_rows.hpp"
#include "services/task_queue/age_queueing.hpp"
#include "services/task_queue/blocking.hpp"
#include "services/task_queue/task_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <vector>

namespace varnica::services::task_queue {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::int32_t kTagGuardianPriority = 0;

// An enabled watched folder as the sweeps read it.
struct SweptFolder {
  std::int64_t id = 0;
  std::string path;
  bool flag = false;  // the sweep's own flag: auto_tag, or auto_age_detect
};

// The enabled folders of the library with the flag `flag_column` names (one of our own
// columns); rows that cannot be read are passed over.
AppResult<std::vector<SweptFolder>> enabled_folders(db::Library& library, std::string_view flag_column) {
  auto conn = VARNICA_TRY(library.pool->get());
  // SQL cannot bind a column name as a parameter, so it is formatted into the text; callers must
  // pass a fixed column name and no outside input.
  auto st = VARNICA_TRY(
      conn->prepare(fmt::format("SELECT id, path, {} FROM watch_directories WHERE enabled = 1", flag_column)));
  std::vector<SweptFolder> folders;
  while (VARNICA_TRY(st.step())) {
    // SQLite may store another type than the column declares, so a row with, say, a NULL flag is
    // dropped before the getters read it.
    if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT || st.column_type(2) != SQLITE_INTEGER)
      continue;
    folders.push_back({st.get_int64(0), st.get_text(1), st.get_int64(2) != 0});
  }
  return folders;
}

// The untagged images of one folder, in whichever store keeps them.
AppResult<std::vector<folder_store::PictureFile>> untagged_images(db::Library& library, const SweptFolder& folder) {
  auto store = VARNICA_TRY(folder_store::FolderStore::open(library, folder.id));
  return VARNICA_TRY(folder_store::untagged_pictures(store, kTagSweepLimit));
}

std::uint32_t sweep_library_for_tags(const TaskContext& ctx, db::Library& library,
                                     const std::vector<SweptFolder>& folders) {
  std::uint32_t queued = 0;
  for (const SweptFolder& folder : folders) {
    // The drive is tested before the store is opened; a folder that is offline now is simply
    // looked at again by the next sweep.
    if (!folder.flag || !platform::is_drive_online(folder.path)) continue;
    auto rows = untagged_images(library, folder);
    if (!rows) {
      log_warn(kLogTarget, fmt::format("[TagGuardian] Skipping directory #{}: {}", folder.id, rows.error().text()));
      continue;
    }
    for (const auto& [image_id, image_path] : *rows) {
      const json payload = {{"image_id", image_id},
                            {"directory_id", folder.id},
                            {"image_path", image_path},
                            {"directory_path", folder.path},
                            {"library_id", library.uuid}};
      auto id = enqueue_task(*ctx.libraries.primary(), ctx.control->wake, kTaskTag, payload,
                             kTagGuardianPriority, image_id, &library);
      // There are three outcomes: an error is logged and the next image tried, a value that tests
      // true is counted, and one that tests false is passed over without a log line.
      if (!id) {
        log_warn(kLogTarget, fmt::format("[TagGuardian] Failed to enqueue tag task for image #{}: {}", image_id,
                                         id.error().text()));
      } else if (*id) {
        ++queued;
      }
    }
  }
  return queued;
}

}  // namespace

AppResult<std::uint32_t> tag_guardian_sweep(const TaskContext& ctx) {
  std::uint32_t queued = 0;
  for (const auto& library : ctx.libraries.all_libraries()) {
    // A library whose folder list cannot be read ends the sweep with that error, while a single
    // folder whose images cannot be read is only skipped.
    const auto folders = VARNICA_TRY(enabled_folders(*library, "auto_tag"));
    queued += sweep_library_for_tags(ctx, *library, folders);
  }
  return queued;
}

AppResult<void> age_guardian_sweep(const TaskContext& ctx) {
  for (const auto& library : ctx.libraries.all_libraries()) {
    for (const SweptFolder& folder : VARNICA_TRY(enabled_folders(*library, "auto_age_detect"))) {
      if (!folder.flag) continue;
      VARNICA_TRY(enqueue_age_detection_for_directory(*ctx.libraries.primary(), ctx.control->wake, *library, folder.id));
    }
  }
  return {};
}

namespace {

void report_tag_sweep(const TaskContext& ctx, const AppResult<std::uint32_t>& swept) {
  if (!swept) {
    log_error(kLogTarget, "[TaskQueue] Tag guardian error: " + swept.error().text());
  } else if (*swept > 0) {
    log_info(kLogTarget, fmt::format("[TagGuardian] Queued {} tag tasks for untagged images", *swept));
    // Waiting workers look for the new tasks now instead of at the end of their timeout.
    ctx.control->wake.notify();
  }
}

}  // namespace

// The loops only await; their logic is in the plain functions above (and temporaries stay
// out of co_await expressions, which g++ 12 destroys twice).
asio::awaitable<void> tag_guardian_loop(const TaskContext& ctx) {
  log_info(kLogTarget, "[TaskQueue] Tag guardian started");
  const auto first = ctx.timings.tag_guardian_first_wait;
  // The flag is tested only after a sleep, so a stop that falls into one is noticed when that
  // sleep ends.
  co_await sleep_for(first);
  while (ctx.control->running.load()) {
    if (!ctx.addons.is_running(kAutoTaggerAddon)) {
      log_debug(kLogTarget, "[TagGuardian] auto-tagger addon not running, skipping sweep");
    } else if (const TaskAdmission admission(ctx.control->running_tasks); admission) {
      // A sweep queues tasks: it is one of the queue's writers the stop waits for.
      const AppResult<std::uint32_t> swept = co_await run_task_job(ctx.blocking, [&ctx] { return tag_guardian_sweep(ctx); });
      report_tag_sweep(ctx, swept);
    }
    // The admission belongs to the if statement above: it covers the sweep and its report and is
    // given back before this sleep, so a sleeping guardian does not hold up wait_quiet.
    const auto interval = ctx.timings.tag_guardian_interval;
    co_await sleep_for(interval);
  }
  log_info(kLogTarget, "[TaskQueue] Tag guardian stopped");
}

asio::awaitable<void> age_guardian_loop(const TaskContext& ctx) {
  log_info(kLogTarget, "[TaskQueue] Age guardian started");
  const auto first = ctx.timings.age_guardian_first_wait;
  co_await sleep_for(first);
  while (ctx.control->running.load()) {
    // Here the gate is entered before the add-on is asked; the admission is given back at the end
    // of the if, whether or not a sweep ran.
    if (const TaskAdmission admission(ctx.control->running_tasks);
        admission && ctx.addons.is_running(kAgeDetectorAddon)) {
      const AppResult<void> swept = co_await run_task_job(ctx.blocking, [&ctx] { return age_guardian_sweep(ctx); });
      if (!swept) log_error(kLogTarget, "[TaskQueue] Age guardian error: " + swept.error().text());
    }
    const auto interval = ctx.timings.age_guardian_interval;
    co_await sleep_for(interval);
  }
  log_info(kLogTarget, "[TaskQueue] Age guardian stopped");
}

}  // namespace varnica::services::task_queue
