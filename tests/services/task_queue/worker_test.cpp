/*
 * Drives the task queue from the outside: a test enqueues a task, waits for the event that reports
 * its outcome, then reads the task's row and the log to see what was recorded. Most tests share a
 * fixture that starts a single worker, and those that need a task held, failed or cut hand in
 * their own `FileServices` callbacks. Callbacks, the pause flag and the refusing trigger are set
 * up before the start, because a worker may claim a task as soon as it runs. Waiting for the event
 * first matters because the work happens on another thread. The worker count and `RunningTasks`
 * are tested directly, without a worker.
 */
#include "services/task_queue/worker.hpp"

#include "services/task_queue/queue_fixture.hpp"
#include "services/task_queue/task_store.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

namespace varnica::services::task_queue {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(TaskQueueWorkerCount, FollowsTheEnvironmentThenSettingsThenProcessors) {
  test::LibraryFixture f;
  struct Case {
    std::optional<std::string> env;
    unsigned processors;
    std::size_t expected;
  };
  // A readable number is held between 1 and 64, so "0" gives 1 and "100" gives 64. Text that is no
  // usable count ("abc", an empty value, a negative or one past 64 bits) is treated like an unset
  // variable. The fallback is half the processors but at least 2: 16 gives 8, 5 gives 2, and 0,
  // where the number is unknown, gives 2.
  const std::vector<Case> cases = {
      {"4", 16, 4},   {"+3", 16, 3},  {"0", 16, 1},    {"64", 1, 64},  {"100", 1, 64},
      {"abc", 6, 3},  {"", 16, 8},    {"-2", 8, 4},    {"18446744073709551616", 5, 2},
      {{}, 16, 8},    {{}, 8, 4},     {{}, 6, 3},      {{}, 5, 2},     {{}, 4, 2},
      {{}, 2, 2},     {{}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)") + " / " + std::to_string(c.processors));
    EXPECT_EQ(task_queue_worker_count(c.env, *f.primary->pool, c.processors), c.expected);
  }
  test::LogCapture log;
  task_queue_worker_count(std::string("100"), *f.primary->pool, 4);
  EXPECT_TRUE(log.contains("[TaskQueue] 100 workers asked for; using the limit of 64"));

  // A settings table, where an older database has one, comes before the processor rule.
  ASSERT_TRUE(f.main_connection()->exec(
      "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT); INSERT INTO settings VALUES ('task_queue_workers', '5')"));
  // With 16 processors the fallback would be 8, so a 5 can come only from the table. The next
  // check sets the environment as well, and its 7 wins over both.
  EXPECT_EQ(task_queue_worker_count(std::nullopt, *f.primary->pool, 16), 5u);
  EXPECT_EQ(task_queue_worker_count(std::string("7"), *f.primary->pool, 16), 7u);
}

class TaskWorkerTest : public ::testing::Test {
 protected:
  // One worker keeps the order of events easy to read.
  void start(FileServices files = {}) {
    // The count has to be in the environment before `start_task_queue` runs; the first worker test
    // confirms it through the "Starting 1 worker(s)" line.
    test::ScopedEnv workers("VARNICA_TASK_QUEUE_WORKERS", "1");
    context = f.context(std::move(files));
    f.run(start_task_queue(context));
  }
  std::int64_t enqueue(std::string_view type, const json& payload) {
    // The result is nested: the outer layer tells whether the call succeeded, the inner one
    // whether it gave an id. Both are checked before `**id`. On failure the helper records a test
    // failure and returns 0 rather than stopping the test.
    auto id = enqueue_task(*f.primary, f.control->wake, type, payload, 0);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : 0;
  }
  // Waits for the report that ends a run, whether the task completed or was put back, failed or
  // cancelled. `task_started` is passed over. A caller that must see success has to check the type
  // or status, since `task_updated` satisfies the wait too.
  json finished(std::int64_t id) {
    return f.wait_for_event([id](const json& e) {
      // The type is tested first so that `task_id` is looked up only in the two kinds of event
      // that carry it; reading a missing key from a const json object is undefined.
      return (e["type"] == "task_completed" || e["type"] == "task_updated") && e["data"]["task_id"] == id;
    });
  }
  std::vector<std::string> event_types_of(std::int64_t id) {
    std::vector<std::string> types;
    for (const auto& e : f.events()) {
      // Here every kind of event is visited, so the key's presence is checked before it is read.
      if (e["data"].contains("task_id") && e["data"]["task_id"] == id) types.push_back(e["type"]);
    }
    return types;
  }

  test::QueueFixture f;
  // Declared after `f`, so it is destroyed before it; `f` is still alive when this reference to
  // the context is dropped.
  std::shared_ptr<TaskContext> context;
};

TEST_F(TaskWorkerTest, ATaskIsAnnouncedThenReportedOnce) {
  test::LogCapture log;
  start();
  EXPECT_TRUE(log.contains("[TaskQueue] Starting 1 worker(s)"));
  const auto ok_id = enqueue("upload", {{"image_id", 3}, {"directory_id", 4}});
  const json done = finished(ok_id);
  EXPECT_EQ(done["type"], "task_completed");
  // The whole object is compared, so an extra or missing field fails the test. The payload named
  // no library, yet the event carries the primary one's uuid.
  EXPECT_EQ(done["data"], (json{{"task_id", ok_id}, {"task_type", "upload"}, {"status", "completed"},
                                {"directory_id", 4}, {"library_id", f.primary->uuid}}));
  EXPECT_EQ(event_types_of(ok_id), (std::vector<std::string>{"task_started", "task_completed"}));
  EXPECT_TRUE(log.contains("[TaskQueue] Processing task #" + std::to_string(ok_id) + " (upload) [attempt 1]"));
  EXPECT_TRUE(log.contains("[TaskQueue] Upload task processed for image #3 in directory #4"));

  // A failing task is put back for a retry and reported as updated.
  const auto bad_id = enqueue("upload", {{"image_id", "3"}, {"directory_id", 4}, {"library_id", "primary"}});
  const json retried = finished(bad_id);
  EXPECT_EQ(retried["type"], "task_updated");
  EXPECT_EQ(retried["data"]["status"], "pending");
  EXPECT_EQ(retried["data"]["library_id"], f.primary->uuid);  // as every task names it
  EXPECT_EQ(f.task_column(bad_id, "error_message"), "Internal error: Missing image_id in upload task");
  // The list is exact: a second report, or a retry that had already begun, would add an entry.
  EXPECT_EQ(event_types_of(bad_id), (std::vector<std::string>{"task_started", "task_updated"}));
}

TEST_F(TaskWorkerTest, DispatchErrorsAreStoredWithTheirPrefix) {
  start();
  struct Case {
    std::string type;
    json payload;
    std::string error;
  };
  // Each row leaves out or spoils one thing, and the stored text starts with the kind of error,
  // such as "Internal error: " or "Not found: ". The `verify_files` row fails because it names a
  // directory while no verification callback was given to `start`; with an empty payload the same
  // type completes, as other tests show.
  const std::vector<Case> cases = {
      {"upload", {{"image_id", 1}}, "Internal error: Missing directory_id in upload task"},
      {"scan_directory", {{"directory_path", "/x"}}, "Internal error: Missing directory_id"},
      {"scan_directory", {{"directory_id", 1}}, "Internal error: Missing directory_path"},
      {"complete_directory_imports", json::object(), "Internal error: Missing directory_id"},
      {"tag", {{"image_id", 1}, {"directory_id", 1}}, "Not found: No available file for image 1 in directory 1"},
      {"age_detect", {{"directory_id", 1}}, "Internal error: Missing image_id in age_detect task"},
      {"verify_files", {{"directory_id", 1}}, "Internal error: File verification is not available"},
      {"upload", {{"image_id", 1}, {"directory_id", 1}, {"library_id", "nowhere"}},
       "Not found: Library 'nowhere' not found or not mounted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload.dump());
    const auto id = enqueue(c.type, c.payload);
    // One failure does not use up the attempts, so the task goes back to pending with its error
    // stored beside it.
    EXPECT_EQ(finished(id)["data"]["status"], "pending");
    EXPECT_EQ(f.task_column(id, "error_message"), c.error);
  }
}

TEST_F(TaskWorkerTest, StartResetsStuckTasksAndStartsOnce) {
  test::LogCapture log;
  for (int i = 0; i < 2; ++i) {
    // Written by SQL because `enqueue` cannot choose a status. Rows already marked as processing
    // before any worker exists look like the leftovers of a run that never ended.
    ASSERT_TRUE(f.main_connection()->execute(
        "INSERT INTO task_queue (task_type, payload, status) VALUES ('verify_files', '{}', 'processing')"));
  }
  start();
  EXPECT_TRUE(log.contains("[TaskQueue] Reset 2 stuck tasks to pending"));
  // The two rows are the first in the table, so their ids are 1 and 2.
  finished(1);
  finished(2);
  EXPECT_EQ(f.count_tasks("status = 'completed'"), 2);
  // A second start on the same context must leave the running worker alone: it logs that fact, and
  // the count of "Worker 0 started" stays at 1.
  f.run(start_task_queue(context));
  EXPECT_TRUE(log.contains("[TaskQueue] Already running"));
  EXPECT_EQ(log.count("[TaskQueue] Worker 0 started"), 1u);
}

TEST_F(TaskWorkerTest, PausedWorkersClaimNothingUntilResumed) {
  // Set before the start, so there is no moment in which the worker could claim the task unpaused.
  f.control->paused = true;
  start();
  const auto id = enqueue("verify_files", json::object());
  // Many pause polls pass; the task stays untouched.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.task_column(id, "status"), "pending");
  // No wake is sent along with the flag; the worker has to notice the change by itself.
  f.control->paused = false;
  EXPECT_EQ(finished(id)["data"]["status"], "completed");
}

TEST_F(TaskWorkerTest, CancellingARunningTaskWinsOverItsSuccess) {
  // The file tracker's clean-up holds the scan until the test has cancelled the task.
  std::promise<void> release;
  // A plain future can only be moved, which would make the callback impossible to copy; the shared
  // one can be captured by value. Should the test end early, destroying the promise also ends the
  // wait, so the worker is not held for good.
  auto released = release.get_future().share();
  FileServices files;
  files.clean_missing_files = [released](const db::Library&, std::int64_t) -> AppResult<std::uint64_t> {
    released.wait();
    return std::uint64_t{0};
  };
  start(std::move(files));
  test::TempDir folder;
  const auto directory = f.add_directory(folder.path().string());
  // `clean_deleted` is what leads the scan into the callback that holds it. The loop below repeats
  // because `cancel` returns false until the worker has registered the task as running.
  const auto id = enqueue("scan_directory", {{"directory_id", directory},
                                             {"directory_path", folder.path().string()},
                                             {"clean_deleted", true}});
  while (!f.control->running_tasks.cancel(id)) std::this_thread::sleep_for(1ms);
  // By now the cancel has been accepted. The callback then returns a success, which must not turn
  // the task into a completed one.
  release.set_value();
  const json done = finished(id);
  EXPECT_EQ(done["type"], "task_updated");
  EXPECT_EQ(done["data"]["status"], "cancelled");
  EXPECT_EQ(f.task_column(id, "status"), "cancelled");
  EXPECT_FALSE(f.control->running_tasks.cancel(id));  // no longer registered
}

// A full disk, as far as the queue's table can tell: while `full_disk` holds 1, every change of
// a task's status other than its claim fails as SQLite fails for lack of space.
void refuse_task_records(db::Connection& conn) {
  // The trigger reads `full_disk` each time it fires, so a test frees the disk by setting `on_` to
  // 0, without dropping anything. Inserts are not covered, so tasks can still be enqueued. A
  // failed assertion here leaves this helper alone, not the test that called it.
  ASSERT_TRUE(
      conn.exec("CREATE TABLE full_disk (on_ INTEGER); INSERT INTO full_disk VALUES (1);"
                "CREATE TRIGGER no_room BEFORE UPDATE OF status ON task_queue "
                "WHEN NEW.status != 'processing' AND (SELECT on_ FROM full_disk) = 1 "
                "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END;"));
}

TEST_F(TaskWorkerTest, ACompletionThatCannotBeWrittenIsWrittenOnceItCanAndLoggedOnce) {
  test::LogCapture log;
  refuse_task_records(*f.main_connection());
  start();
  const auto id = enqueue("upload", {{"image_id", 3}, {"directory_id", 4}});
  const std::string failure =
      "[TaskQueue] Recording task #" + std::to_string(id) + " (upload) failed; retrying";
  while (!log.contains(failure)) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);  // many tries at these timings
  // The work itself is done, but neither its completion nor any other new status could be stored,
  // so the row still shows the claim.
  EXPECT_EQ(f.task_column(id, "status"), "processing");

  ASSERT_TRUE(f.main_connection()->exec("UPDATE full_disk SET on_ = 0"));
  EXPECT_EQ(finished(id)["type"], "task_completed");
  EXPECT_EQ(f.task_column(id, "status"), "completed");
  // The retries during the pause above must not repeat the message: one line covers the whole
  // series.
  EXPECT_EQ(log.count(failure), 1u);
  EXPECT_TRUE(log.contains("[TaskQueue] Writes succeed again after"));
}

// A run that fails for lack of space is put back without spending an attempt, however often:
// a task failing so more often than the attempts allow still completes once there is room.
TEST_F(TaskWorkerTest, ARunThatFailsForLackOfSpaceSpendsNoAttempt) {
  test::LogCapture log;
  // Shared and atomic because the callback runs on the worker's thread and an atomic cannot be
  // copied into a copyable callback.
  auto failures = std::make_shared<std::atomic<int>>(kMaxAttempts + 2);
  FileServices files;
  files.verify_directory_files = [failures](db::Library&, std::int64_t) -> AppResult<VerifyCounts> {
    // `fetch_sub` returns the value before the subtraction, so exactly `kMaxAttempts + 2` runs
    // fail and the one that finds 0 succeeds. If each failure cost an attempt, the task would give
    // up before reaching it.
    if (failures->fetch_sub(1) > 0)
      return AppError(Error::database("database or disk is full", SQLITE_FULL));
    return VerifyCounts{};
  };
  start(std::move(files));
  const auto id = enqueue("verify_files", {{"directory_id", 1}});
  // `finished` would not do here, as it also accepts a `task_updated` from one of the failed runs.
  f.wait_for_event(
      [id](const json& e) { return e["type"] == "task_completed" && e["data"]["task_id"] == id; });
  EXPECT_EQ(f.task_column(id, "attempts"), "0");
  EXPECT_EQ(f.task_column(id, "status"), "completed");
  EXPECT_EQ(log.count("ran out of space"), 1u);
}

// A run that fails because its library was unmounted under it spends no attempt: the task
// waits, passed over by every claim, until the library is mounted again, and then runs.
TEST_F(TaskWorkerTest, ATaskWhoseLibraryIsUnmountedWhileItRunsWaitsForItsMount) {
  test::LogCapture log;
  const auto library = f.mount_library();
  ASSERT_TRUE(f.main_connection()->execute(
      "INSERT INTO mounted_libraries (uuid, name, path) VALUES (?1, 'Mounted', ?2)", library->uuid,
      library->root.string()));
  auto runs = std::make_shared<std::atomic<int>>(0);
  FileServices files;
  files.verify_directory_files = [this, runs](db::Library& of,
                                              std::int64_t) -> AppResult<VerifyCounts> {
    // The uuid is tested first, so runs for the primary library are not counted. Only the first
    // run for the mounted library unmounts it and fails; the later one returns a success.
    if (of.uuid != f.primary->uuid && runs->fetch_add(1) == 0) {
      f.registry->unmount_library(of.uuid);
      return AppError(Error::pool("library.db is closed"));
    }
    return VerifyCounts{};
  };
  start(std::move(files));
  const auto waiting =
      enqueue("verify_files", {{"directory_id", 1}, {"library_id", library->uuid}});
  EXPECT_EQ(finished(waiting)["data"]["status"], "pending");
  EXPECT_TRUE(log.contains("[TaskQueue] Task #" + std::to_string(waiting) +
                           " (verify_files) waits until its library is mounted again"));

  // The primary library's task, queued after it, runs; the waiting one is not claimed.
  const auto primary_task = enqueue("verify_files", {{"directory_id", 1}});
  // This task was queued later and yet completes with a single worker, so the waiting one neither
  // blocks the queue nor is taken first.
  EXPECT_EQ(finished(primary_task)["data"]["status"], "completed");
  EXPECT_EQ(f.task_column(waiting, "status"), "pending");
  EXPECT_EQ(f.task_column(waiting, "attempts"), "0");
  EXPECT_EQ(f.task_column(waiting, "error_message"), "");

  // The library is registered before the wake, so that a worker roused by it finds the library
  // mounted when it looks for a task.
  f.registry->register_library(library);
  f.control->wake.notify();
  f.wait_for_event([waiting](const json& e) {
    return e["type"] == "task_completed" && e["data"]["task_id"] == waiting;
  });
  // Two runs: the one cut by the unmount and the one after the mount. A claim made in between
  // would raise the count.
  EXPECT_EQ(runs->load(), 2);
}

TEST(RunningTasksStop, ClosesTheGateCancelsTheRunningAndTellsCutTasksFromCancelledOnes) {
  RunningTasks tasks;
  const CancellationToken running, user_cancelled, claimed_late;
  ASSERT_TRUE(tasks.enter());
  ASSERT_TRUE(tasks.enter());
  // The test keeps its own tokens to watch: cancelling through `tasks` has to show in them.
  tasks.insert(1, running);
  tasks.insert(2, user_cancelled);
  ASSERT_TRUE(tasks.cancel(2));
  tasks.stop_all();
  tasks.stop_all();  // a second stop changes nothing
  EXPECT_FALSE(tasks.enter()) << "a claim began after the stop";
  // A worker let in before the stop registers its claim after it.
  tasks.insert(3, claimed_late);
  EXPECT_TRUE(running.is_cancelled());
  EXPECT_TRUE(claimed_late.is_cancelled());
  EXPECT_FALSE(tasks.wait_quiet(20ms)) << "the wait ended with two workers inside";
  // `erase` answers whether the stop cut the task. Task 1 was running and task 3 was registered
  // after the stop, so both give true. Task 2 had been cancelled by the user first, and the later
  // stop must not take that over.
  EXPECT_TRUE(tasks.erase(1));
  EXPECT_FALSE(tasks.erase(2)) << "the user's cancel became the stop's";
  EXPECT_TRUE(tasks.erase(3));
  // The waiter may begin before or after the two `leave` calls; either way it must end with true.
  // The 60 seconds only bound a failing run.
  auto quiet = std::async(std::launch::async, [&] { return tasks.wait_quiet(60s); });
  tasks.leave();
  tasks.leave();
  EXPECT_TRUE(quiet.get());
}

TEST_F(TaskWorkerTest, TheStopCutsARunningTaskAndTheNextStartRunsItOnce) {
  // The file tracker's clean-up holds the scan until the test has stopped the queue.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> cleanups = 0;
  FileServices files;
  files.clean_missing_files = [released, &cleanups](const db::Library&, std::int64_t) -> AppResult<std::uint64_t> {
    ++cleanups;
    released.wait();
    return std::uint64_t{0};
  };
  test::LogCapture log;
  // Passed as a copy, since the second start below needs the same callbacks.
  start(files);
  test::TempDir folder;
  const auto directory = f.add_directory(folder.path().string());
  const auto scan = enqueue("scan_directory", {{"directory_id", directory},
                                               {"directory_path", folder.path().string()},
                                               {"clean_deleted", true}});
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (cleanups.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(cleanups.load(), 1) << "the scan never reached its clean-up";
  // The only worker is held inside the scan, so this task cannot be claimed before the stop.
  const auto waiting = enqueue("verify_files", json::object());

  stop_task_queue(*f.control);
  // The stop only asks; it does not wait for the scan. With the callback still held, the short
  // wait has to run out.
  EXPECT_FALSE(wait_for_task_queue(*f.control, 50ms)) << "the wait ended with the scan still running";
  release.set_value();
  EXPECT_TRUE(wait_for_task_queue(*f.control, 60s));
  EXPECT_TRUE(log.contains("[TaskQueue] Task #" + std::to_string(scan) +
                           " (scan_directory) stopped by the shutdown; it runs again at the next start"));
  EXPECT_EQ(f.task_column(scan, "status"), "pending");
  EXPECT_EQ(f.task_column(scan, "attempts"), "0");
  EXPECT_EQ(f.task_column(scan, "started_at"), "");
  EXPECT_EQ(f.task_column(waiting, "status"), "pending") << "a task was claimed after the stop";
  EXPECT_EQ(f.count_tasks("task_type = 'complete_directory_imports'"), 0) << "the cut scan queued its follow-up";

  // The next start, with a queue control of its own, runs both once.
  f.control = std::make_shared<TaskQueueControl>();
  start(files);
  finished(scan);
  finished(waiting);
  EXPECT_EQ(f.task_column(scan, "status"), "completed");
  EXPECT_EQ(f.task_column(waiting, "status"), "completed");
  EXPECT_EQ(cleanups.load(), 2);
  // Both runs are logged as attempt 1, because the cut one was not counted.
  EXPECT_EQ(log.count("[TaskQueue] Processing task #" + std::to_string(scan) + " (scan_directory) [attempt 1]"), 2u);
}

TEST_F(TaskWorkerTest, ScanQueuesItsCompletionOnlyInFastMode) {
  test::LogCapture log;
  start();
  test::TempDir folder;
  const auto directory = f.add_directory(folder.path().string());
  const auto fast = enqueue("scan_directory", {{"directory_id", directory},
                                               {"directory_path", folder.path().string()},
                                               {"fast_import", "yes"}});
  EXPECT_EQ(finished(fast)["data"]["status"], "completed");
  EXPECT_TRUE(log.contains("[TaskQueue] Scan complete (fast): 0 found, 0 imported, 0 duplicates, 0 errors"));
  auto conn = f.main_connection();
  auto follow_up = conn->query_value<std::string>(
      "SELECT payload FROM task_queue WHERE task_type = 'complete_directory_imports' AND priority = 200");
  ASSERT_TRUE(follow_up && *follow_up);
  // The text is compared byte for byte. The json type keeps its keys sorted, so the order in which
  // they are listed here does not matter.
  EXPECT_EQ(**follow_up, json({{"directory_id", directory},
                               {"directory_path", folder.path().string()},
                               {"library_id", f.primary->uuid}})
                             .dump());

  const auto slow = enqueue("scan_directory", {{"directory_id", directory},
                                               {"directory_path", folder.path().string()},
                                               {"fast_import", false}});
  EXPECT_EQ(finished(slow)["data"]["status"], "completed");
  EXPECT_TRUE(log.contains("[TaskQueue] Scan complete: 0 found"));
  // The count covers every status, so 1 is the fast scan's follow-up and the slow scan added none.
  EXPECT_EQ(f.count_tasks("task_type = 'complete_directory_imports'"), 1);

  // No folder at a present path fails; an empty path counts as an offline drive.
  const auto gone = enqueue("scan_directory", {{"directory_id", directory},
                                               {"directory_path", (folder.path() / "gone").string()}});
  finished(gone);
  EXPECT_EQ(f.task_column(gone, "error_message"),
            "Bad request: Directory does not exist: " + (folder.path() / "gone").string());
  const auto offline = enqueue("scan_directory", {{"directory_id", directory + 1}, {"directory_path", ""}});
  EXPECT_EQ(finished(offline)["data"]["status"], "completed");
  EXPECT_TRUE(log.contains("[TaskQueue] Skipping scan for directory #" + std::to_string(directory + 1) +
                           " — drive offline"));
}

}  // namespace
}  // namespace varnica::services::task_queue
