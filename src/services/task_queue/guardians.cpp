#include "services/task_queue/guardians.hpp"

#include "core/log.hpp"
#include "platform/mounts.hpp"
#include "services/task_queue/age_queueing.hpp"
#include "services/task_queue/blocking.hpp"
#include "services/task_queue/task_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <tuple>
#include <vector>

namespace varnica::services::task_queue {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::int32_t kTagGuardianPriority = 0;

// Videos are filtered here, before the LIMIT, so a directory whose first untagged rows are
// videos still gets its images queued. The extensions are those of is_video_file.
constexpr const char* kUntaggedImages =
    "SELECT i.id, if2.original_path FROM images i LEFT JOIN image_tags it ON i.id = it.image_id "
    "LEFT JOIN image_files if2 ON i.id = if2.image_id WHERE it.image_id IS NULL AND if2.file_exists = 1 "
    "AND COALESCE(if2.file_status, '') != 'drive_offline' AND NOT (if2.original_path LIKE '%.mp4' OR "
    "if2.original_path LIKE '%.mov' OR if2.original_path LIKE '%.avi' OR if2.original_path LIKE '%.mkv' OR "
    "if2.original_path LIKE '%.webm') LIMIT ?1";

// The untagged images of one directory: (id, path); nothing for a directory without a database.
AppResult<std::vector<std::pair<std::int64_t, std::string>>> untagged_images(db::Library& library,
                                                                            std::int64_t directory_id) {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  auto pool = VARNICA_TRY(library.directory_dbs.get_existing_directory_pool(directory_id));
  if (!pool) return rows;
  auto conn = VARNICA_TRY(pool->get());
  auto st = VARNICA_TRY(conn->prepare(kUntaggedImages));
  st.bind(1, kTagSweepLimit);
  while (true) {
    auto more = st.step();
    if (!more || !*more) break;
    if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT) continue;
    rows.emplace_back(st.get_int64(0), st.get_text(1));
  }
  return rows;
}

std::uint32_t sweep_library_for_tags(const TaskContext& ctx, db::Library& library,
                                     const std::vector<std::tuple<std::int64_t, std::string, bool>>& directories) {
  std::uint32_t queued = 0;
  for (const auto& [directory_id, path, auto_tag] : directories) {
    if (!auto_tag || !platform::is_drive_online(path)) continue;
    auto rows = untagged_images(library, directory_id);
    if (!rows) {
      log_warn(kLogTarget, fmt::format("[TagGuardian] Skipping directory #{}: {}", directory_id, rows.error().text()));
      continue;
    }
    for (const auto& [image_id, image_path] : *rows) {
      const json payload = {{"image_id", image_id},
                            {"directory_id", directory_id},
                            {"image_path", image_path},
                            {"directory_path", path},
                            {"library_id", library.uuid}};
      auto id = enqueue_task(*ctx.libraries.primary(), ctx.control->wake, kTaskTag, payload, kTagGuardianPriority,
                             image_id);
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
    // The main connection stays in use while the library's directories are swept.
    auto conn = VARNICA_TRY(library->pool->get());
    auto st = VARNICA_TRY(conn->prepare("SELECT id, path, auto_tag FROM watch_directories WHERE enabled = 1"));
    std::vector<std::tuple<std::int64_t, std::string, bool>> directories;
    while (VARNICA_TRY(st.step())) {
      if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT || st.column_type(2) != SQLITE_INTEGER)
        continue;
      directories.emplace_back(st.get_int64(0), st.get_text(1), st.get_int64(2) != 0);
    }
    queued += sweep_library_for_tags(ctx, *library, directories);
  }
  return queued;
}

AppResult<void> age_guardian_sweep(const TaskContext& ctx) {
  for (const auto& library : ctx.libraries.all_libraries()) {
    std::vector<std::int64_t> directories;
    {
      auto conn = VARNICA_TRY(library->pool->get());
      auto st = VARNICA_TRY(
          conn->prepare("SELECT id FROM watch_directories WHERE enabled = 1 AND auto_age_detect = 1"));
      while (VARNICA_TRY(st.step())) {
        if (st.column_type(0) == SQLITE_INTEGER) directories.push_back(st.get_int64(0));
      }
    }
    for (const std::int64_t id : directories) {
      VARNICA_TRY(enqueue_age_detection_for_directory(*ctx.libraries.primary(), ctx.control->wake, *library, id));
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
    ctx.control->wake.notify();
  }
}

}  // namespace

// The loops only await; their logic is in the plain functions above (and temporaries stay
// out of co_await expressions, which g++ 12 destroys twice).
asio::awaitable<void> tag_guardian_loop(const TaskContext& ctx) {
  log_info(kLogTarget, "[TaskQueue] Tag guardian started");
  const auto first = ctx.timings.tag_guardian_first_wait;
  co_await sleep_for(first);
  while (ctx.control->running.load()) {
    if (!ctx.addons.is_running(kAutoTaggerAddon)) {
      log_debug(kLogTarget, "[TagGuardian] auto-tagger addon not running, skipping sweep");
    } else if (const TaskAdmission admission(ctx.control->running_tasks); admission) {
      // A sweep queues tasks: it is one of the queue's writers the stop waits for.
      const AppResult<std::uint32_t> swept = co_await run_task_job(ctx.blocking, [&ctx] { return tag_guardian_sweep(ctx); });
      report_tag_sweep(ctx, swept);
    }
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
