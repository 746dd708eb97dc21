#include "services/task_queue/worker.hpp"

#include "core/log.hpp"
#include "platform/mounts.hpp"
#include "services/events.hpp"
#include "services/task_queue/age_task.hpp"
#include "services/task_queue/blocking.hpp"
#include "services/task_queue/guardians.hpp"
#include "services/task_queue/import_completion.hpp"
#include "services/task_queue/metadata_queueing.hpp"
#include "services/task_queue/metadata_task.hpp"
#include "services/task_queue/orientation_task.hpp"
#include "services/task_queue/payload.hpp"
#include "services/task_queue/scan.hpp"
#include "services/task_queue/tag_task.hpp"
#include "services/task_queue/task_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

namespace varnica::services::task_queue {

namespace asio = boost::asio;

namespace {

constexpr std::int32_t kCompletionPriority = 200;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

enum class Step { Processed, Idle };

// The coroutines below only await; everything they compute happens in plain functions (most
// of it on the blocking pool), which also keeps temporaries out of coroutine bodies.

AppResult<void> run_scan_task(const TaskContext& ctx, db::Library& library, const nlohmann::json& payload,
                              const CancellationToken& token) {
  auto directory_id = payload_int(payload, "directory_id");
  if (!directory_id) return AppError::internal("Missing directory_id");
  auto directory_path = payload_text(payload, "directory_path");
  if (!directory_path) return AppError::internal("Missing directory_path");
  if (!platform::is_drive_online(*directory_path)) {
    log_info(kLogTarget, fmt::format("[TaskQueue] Skipping scan for directory #{} — drive offline", *directory_id));
    return {};
  }
  const ScanOptions options{payload_bool(payload, "recursive", true), payload_bool(payload, "clean_deleted", false),
                            payload_bool(payload, "fast_import", true), token};
  VARNICA_TRY(run_directory_scan(ctx, library, *directory_id, *directory_path, options));
  if (options.fast_import && !token.is_cancelled()) {
    nlohmann::json library_id;  // null unless the payload names a library
    if (auto id = payload_text(payload, "library_id")) library_id = *id;
    const nlohmann::json follow_up = {
        {"directory_id", *directory_id}, {"directory_path", *directory_path}, {"library_id", library_id}};
    VARNICA_TRY(enqueue_task(*ctx.libraries.primary(), ctx.control->wake, kTaskCompleteDirectoryImports, follow_up,
                             kCompletionPriority));
  }
  return {};
}

AppResult<void> run_completion_task(const TaskContext& ctx, db::Library& library, const nlohmann::json& payload,
                                    const CancellationToken& token) {
  auto directory_id = payload_int(payload, "directory_id");
  if (!directory_id) return AppError::internal("Missing directory_id");
  auto directory_path = payload_text(payload, "directory_path");
  if (directory_path && !platform::is_drive_online(*directory_path)) {
    log_info(kLogTarget,
             fmt::format("[TaskQueue] Skipping complete_imports for directory #{} — drive offline", *directory_id));
    return {};
  }
  return run_import_completion(ctx, library, *directory_id, token);
}

AppResult<void> run_upload_task(const nlohmann::json& payload) {
  auto image_id = payload_int(payload, "image_id");
  if (!image_id) return AppError::internal("Missing image_id in upload task");
  auto directory_id = payload_int(payload, "directory_id");
  if (!directory_id) return AppError::internal("Missing directory_id in upload task");
  log_info(kLogTarget, fmt::format("[TaskQueue] Upload task processed for image #{} in directory #{}", *image_id,
                                   *directory_id));
  return {};
}

AppResult<void> run_verify_files(const TaskContext& ctx, db::Library& library, const nlohmann::json& payload) {
  auto directory_id = payload_int(payload, "directory_id");
  if (!directory_id) return {};
  if (!ctx.files.verify_directory_files) return AppError::internal("File verification is not available");
  auto counts = VARNICA_TRY(ctx.files.verify_directory_files(library, *directory_id));
  log_info(kLogTarget, fmt::format("[TaskQueue] Verify complete: {} verified, {} deleted, {} offline",
                                   counts.verified, counts.deleted, counts.offline));
  return {};
}

// A claimed task while it runs.
struct RunningTask {
  ClaimedTask claim;
  nlohmann::json payload;  // null when the text does not parse
  CancellationToken token;
};

// Claims the next due task, announces it and registers its cancellation token.
AppResult<std::optional<RunningTask>> claim_and_announce(const TaskContext& ctx) {
  std::vector<std::string> mounted;
  for (const auto& library : ctx.libraries.all_libraries()) mounted.push_back(library->uuid);
  auto claimed = VARNICA_TRY(claim_next_task(*ctx.libraries.primary()->pool, mounted));
  if (!claimed) return std::optional<RunningTask>{};
  RunningTask task{std::move(*claimed), {}, {}};
  log_info(kLogTarget, fmt::format("[TaskQueue] Processing task #{} ({}) [attempt {}]", task.claim.id,
                                   task.claim.task_type, task.claim.attempts + 1));
  emit_event(ctx.events.library, "task_started",
             {{"task_id", task.claim.id}, {"task_type", task.claim.task_type}});
  task.payload = parse_payload(task.claim.payload);
  ctx.control->running_tasks.insert(task.claim.id, task.token);
  return std::optional<RunningTask>(std::move(task));
}

// Records the outcome of a run and gives the status read back. A failure for lack of space
// puts the task back without spending an attempt, due after the burst's back-off: it is to run
// again once there is room, however long that takes.
AppResult<std::string> record_outcome(const TaskContext& ctx, const RunningTask& task,
                                      const AppResult<void>& outcome) {
  db::ConnectionPool& pool = *ctx.libraries.primary()->pool;
  FailureBurst& burst = ctx.control->write_failures;
  const bool cancelled = task.token.is_cancelled();
  if (!cancelled && !outcome && is_storage_full(outcome.error())) {
    // Logged before the write, which fails too while the disk stays full.
    if (burst.fail()) {
      log_warn(kLogTarget, fmt::format("[TaskQueue] Task #{} ({}) ran out of space; it runs again once there is "
                                       "room: {}",
                                       task.claim.id, task.claim.task_type, outcome.error().text()));
    }
    const auto delay = std::chrono::floor<std::chrono::seconds>(
        burst_backoff(ctx.timings.error_pause, ctx.timings.error_pause_max, burst.count()));
    const std::string status = VARNICA_TRY(defer_task(pool, task.claim.id, outcome.error(), delay));
    wake_after(ctx.control, ctx.executor, delay.count() * ctx.timings.backoff_unit);
    return status;
  }
  const auto on_retry = [&ctx](std::chrono::seconds backoff) {
    wake_after(ctx.control, ctx.executor, backoff.count() * ctx.timings.backoff_unit);
  };
  std::string status = VARNICA_TRY(finish_task(pool, task.claim.id, task.claim.task_type, task.claim.attempts,
                                                outcome, cancelled, on_retry));
  if (const auto failures = burst.recover()) {
    log_info(kLogTarget, fmt::format("[TaskQueue] Writes succeed again after {} failed attempt(s)", failures));
  }
  return status;
}

// Whether the task's library was unmounted while it ran (it is registered but no longer
// open): a failure then is the unmount's doing, and the task waits for the library instead.
AppResult<bool> waits_for_its_library(const TaskContext& ctx, const RunningTask& task) {
  const auto id = payload_text(task.payload, "library_id");
  if (!id || ctx.libraries.is_library_open(*id)) return false;
  return waits_for_mount(*ctx.libraries.primary()->pool, *id);
}

// Records the outcome and announces the status read back. A task the program's stop cut short
// (`cut`) is put back for the next start instead: whatever it returned, its work was broken off,
// not done, and a failure then may be the stop's own doing.
AppResult<void> record_and_announce(const TaskContext& ctx, const RunningTask& task, const AppResult<void>& outcome,
                                    bool cut) {
  if (cut) {
    VARNICA_TRY_VOID(release_task(*ctx.libraries.primary()->pool, task.claim.id));
    log_info(kLogTarget, fmt::format("[TaskQueue] Task #{} ({}) stopped by the shutdown; it runs again at the next start",
                                     task.claim.id, task.claim.task_type));
    return {};
  }
  std::string status;
  if (!outcome && VARNICA_TRY(waits_for_its_library(ctx, task))) {
    VARNICA_TRY_VOID(release_task(*ctx.libraries.primary()->pool, task.claim.id));
    log_info(kLogTarget,
             fmt::format("[TaskQueue] Task #{} ({}) waits until its library is mounted again",
                         task.claim.id, task.claim.task_type));
    status = kStatusPending;
  } else {
    status = VARNICA_TRY(record_outcome(ctx, task, outcome));
  }
  nlohmann::json directory_id, library_id;  // null unless the payload has them
  if (auto id = payload_int(task.payload, "directory_id")) directory_id = *id;
  if (auto id = payload_text(task.payload, "library_id")) library_id = *id;
  emit_event(ctx.events.library, status == kStatusCompleted ? "task_completed" : "task_updated",
             {{"task_id", task.claim.id},
              {"task_type", task.claim.task_type},
              {"status", status},
              {"directory_id", directory_id},
              {"library_id", library_id}});
  return {};
}

// Counts a failed write of the queue in the burst, logging the one that begins it; gives the
// pause before the next try.
std::chrono::milliseconds note_write_failure(const TaskContext& ctx, const std::string& what, const AppError& e) {
  FailureBurst& burst = ctx.control->write_failures;
  if (burst.fail()) {
    log_error(kLogTarget, fmt::format("[TaskQueue] {}: {} (further failures are not logged until a write succeeds)",
                                      what, e.text()));
  }
  return burst_backoff(ctx.timings.error_pause, ctx.timings.error_pause_max, burst.count());
}

std::string record_failure_text(const RunningTask& task) {
  return fmt::format("Recording task #{} ({}) failed; retrying", task.claim.id, task.claim.task_type);
}

asio::awaitable<AppResult<Step>> process_next_task(const TaskContext& ctx) {
  // Held from the claim to the recorded outcome, so the stop can wait for the task's writes.
  const TaskAdmission admission(ctx.control->running_tasks);
  if (!admission) co_return Step::Idle;
  auto claimed = co_await run_task_job(ctx.blocking, [&ctx] { return claim_and_announce(ctx); });
  if (!claimed) co_return claimed.error();
  if (!*claimed) co_return Step::Idle;
  const RunningTask task = std::move(**claimed);
  const AppResult<void> outcome = co_await execute_task(ctx, task.claim.task_type, task.payload, task.token);
  const bool cut = ctx.control->running_tasks.erase(task.claim.id);
  // A completion that cannot be written (a full disk) is written again until it is: the task
  // would otherwise stay "processing" until the next start.
  while (true) {
    auto recorded = co_await run_task_job(ctx.blocking, [&] { return record_and_announce(ctx, task, outcome, cut); });
    if (recorded) break;
    const auto pause = note_write_failure(ctx, record_failure_text(task), recorded.error());
    if (!ctx.control->running.load()) break;  // left "processing": the next start resets it
    co_await ctx.control->wake.wait_for(pause);
  }
  co_return Step::Processed;
}

void log_worker(std::string_view what, std::size_t worker_id) {
  log_info(kLogTarget, fmt::format("[TaskQueue] Worker {} {}", worker_id, what));
}

std::chrono::milliseconds note_worker_error(const TaskContext& ctx, std::size_t worker_id, const AppError& e) {
  return note_write_failure(ctx, fmt::format("Worker {} error", worker_id), e);
}

asio::awaitable<void> task_worker_loop(const TaskContext& ctx, std::size_t worker_id) {
  log_worker("started", worker_id);
  TaskQueueControl& control = *ctx.control;
  while (control.running.load()) {
    if (control.paused.load()) {
      co_await sleep_for(ctx.timings.pause_poll);
      continue;
    }
    const AppResult<Step> step = co_await process_next_task(ctx);
    if (!step) {
      co_await sleep_for(note_worker_error(ctx, worker_id, step.error()));
    } else if (*step == Step::Idle && control.running.load()) {
      co_await control.wake.wait_for(ctx.timings.idle_wait);
    }
  }
  log_worker("stopped", worker_id);
}

// Chooses the library and runs the body of the task's type; on the blocking pool.
AppResult<void> execute_task_body(const TaskContext& ctx, const std::string& task_type, const nlohmann::json& payload,
                                  const CancellationToken& token) {
  std::shared_ptr<db::Library> library = ctx.libraries.primary();
  if (auto id = payload_text(payload, "library_id"); id && *id != db::kPrimaryLibraryId) {
    library = ctx.libraries.get_library(*id);
    if (!library) return AppError::not_found(fmt::format("Library '{}' not found or not mounted", *id));
  }
  if (task_type == kTaskScanDirectory) return run_scan_task(ctx, *library, payload, token);
  if (task_type == kTaskCompleteDirectoryImports) return run_completion_task(ctx, *library, payload, token);
  if (task_type == kTaskExtractMetadata) return run_extract_metadata_task(*library, payload);
  if (task_type == kTaskVerifyFiles) return run_verify_files(ctx, *library, payload);
  if (task_type == kTaskUpload) return run_upload_task(payload);
  if (task_type == kTaskTag) return run_tag_task(*library, payload, ctx.addons);
  if (task_type == kTaskAgeDetect) return run_age_detect_task(*library, payload, ctx.addons);
  if (task_type == kTaskCorrectOrientation) return run_orientation_check(ctx, *library, payload, token);
  log_warn(kLogTarget, "[TaskQueue] Unknown task type: " + task_type);
  return {};
}

}  // namespace

AppError task_join_error(const std::string& cause) {
  return AppError::internal("Task join error: " + cause);
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::size_t task_queue_worker_count(const std::optional<std::string>& env, db::ConnectionPool& main_pool,
                                    unsigned processors) {
  std::optional<std::uint64_t> chosen;
  if (env) chosen = parse_count(*env);
  if (!chosen) {
    // No schema of ours creates `settings`; an older or hand-made database may have one.
    if (auto conn = main_pool.get()) {
      auto value = (*conn)->query_value<std::string>("SELECT value FROM settings WHERE key = ?1",
                                                     "task_queue_workers");
      if (value && *value) chosen = parse_count(**value);
    }
  }
  if (!chosen) return processors / 2 >= 3 ? processors / 2 : 2;
  if (*chosen == 0) return 1;
  if (*chosen > kMaxWorkers) {
    log_warn(kLogTarget, fmt::format("[TaskQueue] {} workers asked for; using the limit of {}",
                                     *chosen, kMaxWorkers));
    return kMaxWorkers;
  }
  return static_cast<std::size_t>(*chosen);
}

namespace {

void log_start(const AppResult<int>& reset, std::size_t workers) {
  if (!reset) {
    log_error(kLogTarget, "[TaskQueue] Failed to reset stuck tasks: " + reset.error().text());
  } else if (*reset > 0) {
    log_info(kLogTarget, fmt::format("[TaskQueue] Reset {} stuck tasks to pending", *reset));
  }
  log_info(kLogTarget, fmt::format("[TaskQueue] Starting {} worker(s)", workers));
}

}  // namespace

namespace {

// g++ 12 destroys twice the temporaries of a co_await expression that have a destructor (a
// shared_ptr argument lost a reference count that way), so the coroutines here take
// references only and await with trivially destructible arguments. The context is owned
// by the function object of each co_spawn, which Asio keeps alive until its coroutine ends.

asio::awaitable<void> start_queue(const std::shared_ptr<const TaskContext>& ctx) {
  if (ctx->control->running.exchange(true)) {
    log_warn(kLogTarget, "[TaskQueue] Already running");
    co_return;
  }
  const TaskContext& context = *ctx;
  // The start's own writes (the reset and the requeue below) are the queue's too.
  const TaskAdmission admission(context.control->running_tasks);
  if (!admission) {
    log_info(kLogTarget, "[TaskQueue] Not started: the program is stopping");
    co_return;
  }
  auto workers = co_await run_task_job(context.blocking, [&context]() -> AppResult<std::size_t> {
    auto& pool = *context.libraries.primary()->pool;
    const auto reset = reset_stuck_tasks(pool);
    // Tasks queued twice for one picture before every producer named the primary library alike.
    if (const auto folded = fold_duplicate_picture_tasks(context.libraries.all_libraries());
        !folded) {
      log_error(kLogTarget, "[TaskQueue] Failed to fold duplicate tasks: " + folded.error().text());
    } else if (*folded > 0) {
      log_info(kLogTarget, fmt::format("[TaskQueue] Removed {} duplicate tasks", *folded));
    }
    // Metadata tasks a kill lost between an image's row and its task (a watcher's import).
    requeue_all_unread_metadata(context.libraries, context.control->wake);
    const std::size_t n =
        task_queue_worker_count(env_value("VARNICA_TASK_QUEUE_WORKERS"), pool, std::thread::hardware_concurrency());
    log_start(reset, n);
    return n;
  });
  const std::size_t n = workers ? *workers : 2;
  for (std::size_t id = 0; id < n; ++id) {
    asio::co_spawn(
        context.executor, [ctx, id]() -> asio::awaitable<void> { co_await task_worker_loop(*ctx, id); },
        asio::detached);
  }
  asio::co_spawn(
      context.executor, [ctx]() -> asio::awaitable<void> { co_await tag_guardian_loop(*ctx); }, asio::detached);
  asio::co_spawn(
      context.executor, [ctx]() -> asio::awaitable<void> { co_await age_guardian_loop(*ctx); }, asio::detached);
}

}  // namespace

asio::awaitable<void> start_task_queue(std::shared_ptr<const TaskContext> context) {
  return asio::co_spawn(
      context->executor, [context]() -> asio::awaitable<void> { co_await start_queue(context); },
      asio::use_awaitable);
}

void stop_task_queue(TaskQueueControl& control) {
  control.running.store(false);
  control.running_tasks.stop_all();
  control.wake.notify();
}

bool wait_for_task_queue(TaskQueueControl& control, std::chrono::steady_clock::duration limit) {
  return control.running_tasks.wait_quiet(limit);
}

asio::awaitable<AppResult<void>> execute_task(const TaskContext& context, const std::string& task_type,
                                              const nlohmann::json& payload, const CancellationToken& token) {
  co_return co_await run_task_job(context.blocking, [&] { return execute_task_body(context, task_type, payload, token); });
}

}  // namespace varnica::services::task_queue
