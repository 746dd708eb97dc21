/*
 * Runs one migration job as a coroutine: it counts the images of the listed directories, then
 * looks up and copies the directories one after another on the blocking pool, adding up the
 * outcomes. Between those steps it writes totals and errors into the shared MigrationState, and it
 * sends an event before each copy and one at the end. A cancel is noticed only between
 * directories, through the state's status. A job that gets through its list ends by way of
 * end_job; any other exit leaves the release of the worker flag to WorkerGuard.
 */
#include "services/migration/worker.hpp"

#include "core/runtime.hpp"
#include "core/log.hpp"
#include "services/migration/copy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnica::services::migration {
namespace {

// Ends the worker's hold on the state however the coroutine leaves, unless its job's end
// already did: by then a new job may hold it.
struct WorkerGuard {
  std::shared_ptr<MigrationState> state;
  bool ended = false;
  ~WorkerGuard() {
    if (!ended) state->end_worker();
  }
};

// An empty list returns before the state's write lock is taken.
void append_errors(MigrationState& state, const std::vector<std::string>& errors) {
  if (errors.empty()) return;
  state.update([&](MigrationData& d) { d.errors.insert(d.errors.end(), errors.begin(), errors.end()); });
}

}  // namespace

boost::asio::awaitable<void> run_migration_worker(MigrationContext ctx,
                                                  std::vector<std::int64_t> ids) {
  WorkerGuard guard{ctx.state};
  // These references point into objects that the shared pointers in `ctx` keep alive; `ctx` is
  // taken by value, so it lives in the coroutine's frame across each suspension.
  MigrationState& state = *ctx.state;
  db::Library& library = *ctx.library;
  auto& pool = *ctx.blocking;

  auto counted =
      co_await run_blocking(pool, [&] { return count_directory_images(library, ids); });
  // A failed count does not stop the job: the copy goes on with a total of 0.
  const std::int64_t total = counted ? *counted : 0;
  state.update([&](MigrationData& d) {
    if (d.progress) d.progress->total = total;
  });

  std::int64_t total_migrated = 0, total_skipped = 0, total_failed = 0, directories_completed = 0;
  // A directory whose rows did not all reach the main database (a full disk, say): the job
  // must not read as completed then, or its sources would look safe to delete.
  bool copy_failed = false;
  const auto count = ids.size();
  for (std::int64_t id : ids) {
    // Leaves without a completion event or a status change: the status already reads Cancelled,
    // and the guard calls end_worker on the way out.
    if (state.snapshot().status == MigrationStatus::Cancelled) {
      log_info(kLogTarget, "[Migration] Cancelled by user");
      co_return;
    }
    auto found =
        co_await run_blocking(pool, [&] { return read_directory_name(library, id); });
    if (!found || !*found) {
      const std::string text = fmt::format("Directory {} not found, skipping", id);
      log_warn(kLogTarget, "[Migration] " + text);
      append_errors(state, {text});
      // A directory that is not found counts as done, so the directory count can still reach the
      // total, and it leaves copy_failed as it was.
      ++directories_completed;
      continue;
    }
    const std::string name = display_name(**found);
    state.update([&](MigrationData& d) {
      if (!d.progress) return;
      d.progress->current_directory = name;
      d.progress->current_directory_id = id;
    });
    // Sent before the copy, so the numbers cover only the directories before this one: with two
    // directories of 10 and 5 images, all of them copied, `completed` is 0 and then 10, of a total
    // of 15.
    emit_event(ctx.events->migration, "migration_progress",
               {{"completed", total_migrated},
                {"directories_completed", directories_completed},
                {"directory_id", id},
                {"directory_name", name},
                {"total", total}});
    auto outcome =
        co_await run_blocking(pool, [&] { return copy_directory_images(library, id, name); });
    if (!outcome) {
      const std::string text = fmt::format("Migration task for directory '{}' panicked: {}", name,
                                           outcome.error().message);
      log_error(kLogTarget, "[Migration] " + text);
      append_errors(state, {text});
      copy_failed = true;
    } else {
      // Once true it stays true: one failed row or one reported error in any directory makes the
      // whole job Failed, though the remaining directories are still copied.
      copy_failed = copy_failed || outcome->failed > 0 || !outcome->errors.empty();
      total_migrated += outcome->migrated;
      total_skipped += outcome->skipped;
      total_failed += outcome->failed;
      append_errors(state, outcome->errors);
    }
    ++directories_completed;
    state.update([&](MigrationData& d) {
      if (!d.progress) return;
      d.progress->completed = total_migrated;
      d.progress->directories_completed = directories_completed;
    });
    log_info(kLogTarget, fmt::format("[Migration] Completed directory '{}' ({}/{})", name,
                                     directories_completed, count));
  }

  // Comes before the event, so that a listener who starts a new job on hearing it is not refused
  // because of this worker.
  state.end_job([&](MigrationData& d) {
    d.status = copy_failed ? MigrationStatus::Failed : MigrationStatus::Completed;
    d.completed_at = now_text();
    if (d.progress) {
      d.progress->current_directory.reset();
      d.progress->current_directory_id.reset();
    }
  });
  guard.ended = true;
  emit_event(ctx.events->migration, "migration_completed",
             {{"directories_completed", directories_completed},
              {"total_failed", total_failed},
              {"total_migrated", total_migrated},
              {"total_skipped", total_skipped}});
  log_info(kLogTarget,
           fmt::format("[Migration] Complete: {} migrated, {} skipped, {} failed, {} directories",
                       total_migrated, total_skipped, total_failed, directories_completed));
}

}  // namespace varnica::services::migration
