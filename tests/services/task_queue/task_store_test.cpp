/*
 * Runs the task queue's functions against a real SQLite database and checks what they return, what
 * the task_queue rows then hold and, in places, what was logged. Rows enter either by a direct
 * insert, which sets up a state, or through the enqueue functions under test. Claiming moves a row
 * from pending to processing, and finishing moves it to completed, failed, cancelled or back to
 * pending. All of this state lives in the primary library's main database, even for tasks that
 * name a mounted library. Tests that go through several set-ups empty the table in between,
 * because leftover rows would count as waiting work or change the row counts.
 */
#include "services/task_queue/task_store.hpp"

#include "services/task_queue/library_fixture.hpp"
#include "support/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace varnica::services::task_queue {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Shared helpers around one library fixture. GoogleTest builds a new object of this class for each
// test, so f and what it owns are not carried from one test to the next.
class TaskStoreTest : public ::testing::Test {
 protected:
  db::PooledConnection conn() { return f.main_connection(); }
  // Writes the row directly, past the duplicate check and the payload rewriting of enqueue_task,
  // so a test can store repeats, broken JSON or any status the table accepts. A payload of nullopt
  // is stored as SQL NULL.
  std::int64_t insert_row(const std::string& type, const std::optional<std::string>& payload,
                          const std::string& status = "pending", int priority = 0) {
    auto c = conn();
    EXPECT_TRUE(c->execute("INSERT INTO task_queue (task_type, payload, status, priority) VALUES (?1, ?2, ?3, ?4)",
                           type, payload, status, priority));
    // SQLite keeps the last row id per connection, so it has to be read from the same connection
    // that ran the insert.
    return c->last_insert_rowid();
  }
  // Gives nullopt both when the work was refused as a duplicate and when the call failed; only a
  // failure is also reported as a test failure. Note the argument order: image comes before
  // priority here, but after it in enqueue_task.
  std::optional<std::int64_t> enqueue(std::string_view type, const json& payload,
                                      std::optional<std::int64_t> image = std::nullopt, int priority = 0) {
    auto id = enqueue_task(*f.primary, f.control->wake, type, payload, priority, image);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::nullopt;
  }
  // A failed ASSERT returns from this helper only, so the calling test carries on with its next
  // line.
  void exec(const std::string& sql) { ASSERT_TRUE(conn()->exec(sql)); }

  test::LibraryFixture f;
};

// One row of the duplicate table: a task already stored, the task then offered, and whether the
// offer should add a second row.
struct DedupeCase {
  const char* name;
  std::string type;
  std::optional<std::string> existing;  // raw payload text of a waiting row
  std::string existing_status;
  json payload;
  // Passed beside the payload, not read out of it. When empty, the image rule does not apply and
  // the batch half of the loop is skipped.
  std::optional<std::int64_t> image;
  bool queued;
  std::string existing_type = "";  // empty: the same type
};

// What blocks an offer depends on type and status. A plain scan is blocked by a pending or
// processing twin, while a rebuild or an import completion is blocked by a pending one but not by
// a running one. Ids must match as whole integers: 7 differs from "7" and 7.0, and 1 from 10 and
// 11, though blanks in the stored JSON make no difference. An absent or null library_id, "primary"
// and the primary library's uuid all mean the same library.
TEST_F(TaskStoreTest, EnqueueRefusesOnlyEquivalentWaitingWork) {
  // Both uuids are copied before the table is built because they are spliced into the stored
  // payload texts.
  const std::string mounted = f.mount_library()->uuid;
  const std::string primary = f.primary->uuid;
  const std::vector<DedupeCase> cases = {
      {"same scan pending", "scan_directory", R"({"directory_id":7,"directory_path":"/a"})", "pending",
       {{"directory_id", 7}, {"directory_path", "/a"}}, {}, false},
      {"same scan processing", "scan_directory", R"({"directory_id":7})", "processing", {{"directory_id", 7}}, {}, false},
      {"rebuild beside a running scan", "scan_directory", R"({"directory_id":7})", "processing",
       {{"directory_id", 7}, {"rebuild", true}}, {}, true},
      {"rebuild beside a waiting scan", "scan_directory", R"({"directory_id":7})", "pending",
       {{"directory_id", 7}, {"rebuild", true}}, {}, false},
      {"same scan completed", "scan_directory", R"({"directory_id":7})", "completed", {{"directory_id", 7}}, {}, true},
      {"completion running", "complete_directory_imports", R"({"directory_id":7})", "processing",
       {{"directory_id", 7}}, {}, true},
      {"completion pending", "complete_directory_imports", R"({"directory_id":7})", "pending", {{"directory_id", 7}}, {}, false},
      {"id as text", "scan_directory", R"({"directory_id":7})", "pending", {{"directory_id", "7"}}, {}, true},
      {"id as float", "scan_directory", R"({"directory_id":7})", "pending", {{"directory_id", 7.0}}, {}, true},
      {"1 is not 10", "scan_directory", R"({"directory_id":10})", "pending", {{"directory_id", 1}}, {}, true},
      {"1 is not 11", "scan_directory", R"({"directory_id":11,"x":1})", "pending", {{"directory_id", 1}}, {}, true},
      {"blank after colon", "scan_directory", R"({"directory_id": 1, "x": 2})", "pending", {{"directory_id", 1}}, {}, false},
      {"verify without directory", "verify_files", "{}", "pending", json::object(), {}, true},
      {"other library, same id", "scan_directory", R"({"directory_id":1,"library_id":")" + mounted + R"("})",
       "pending", {{"directory_id", 1}}, {}, true},
      {"primary uuid is primary", "scan_directory", R"({"directory_id":1,"library_id":")" + primary + R"("})",
       "pending", {{"directory_id", 1}, {"library_id", "primary"}}, {}, false},
      {"absent is primary", "verify_files", R"({"directory_id":1})", "pending",
       {{"directory_id", 1}, {"library_id", primary}}, {}, false},
      {"image: absent vs primary", "tag", R"({"directory_id":2,"image_id":5})", "pending",
       {{"directory_id", 2}, {"image_id", 5}, {"library_id", "primary"}}, 5, false},
      {"image: primary vs absent", "tag", R"({"directory_id":2,"image_id":5,"library_id":"primary"})", "processing",
       {{"directory_id", 2}, {"image_id", 5}}, 5, false},
      {"image: mounted uuid", "tag", R"({"directory_id":2,"image_id":5,"library_id":")" + mounted + R"("})",
       "pending", {{"directory_id", 2}, {"image_id", 5}}, 5, true},
      {"image: uuid is primary", "tag", R"({"directory_id":2,"image_id":5,"library_id":")" + primary + R"("})",
       "pending", {{"directory_id", 2}, {"image_id", 5}}, 5, false},
      {"image: null is primary", "age_detect", R"({"directory_id":2,"image_id":5,"library_id":null})",
       "pending", {{"directory_id", 2}, {"image_id", 5}, {"library_id", primary}}, 5, false},
      {"image: other directory", "tag", R"({"directory_id":2,"image_id":5})", "pending",
       {{"directory_id", 3}, {"image_id", 5}}, 5, true},
      {"image: other type", "age_detect", R"({"directory_id":2,"image_id":5})", "pending",
       {{"directory_id", 2}, {"image_id", 5}}, 5, true, "tag"},
      {"image: broken payload ignored", "tag", R"({"directory_id":2,"image_id":5)", "pending",
       {{"directory_id", 2}, {"image_id", 5}}, 5, true},
      {"image: rule needs the id", "tag", R"({"directory_id":2,"image_id":5})", "pending",
       {{"directory_id", 2}, {"image_id", 5}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM task_queue");
    // An empty existing_type falls back to the offered type. Only the "image: other type" case
    // sets it, storing a tag row before offering age_detect.
    insert_row(c.existing_type.empty() ? c.type : c.existing_type, c.existing, c.existing_status);
    auto id = enqueue(c.type, c.payload, c.image);
    EXPECT_EQ(id.has_value(), c.queued);
    // The stored row counts too, so a queued offer gives 2 and a refused one must leave the 1
    // untouched.
    EXPECT_EQ(f.count_tasks(), c.queued ? 2 : 1);
    if (!c.image) continue;
    // A batch applies the same image rule.
    exec("DELETE FROM task_queue");
    // A row queued by the single call above would itself block the batch, so the batch starts
    // again from the stored row alone.
    insert_row(c.existing_type.empty() ? c.type : c.existing_type, c.existing, c.existing_status);
    auto batch =
        enqueue_image_tasks(*f.primary, f.control->wake, c.type, {{c.payload, *c.image}}, 0);
    ASSERT_TRUE(batch) << batch.error().text();
    // The batch returns how many rows it wrote, not how many it was offered, so a refused picture
    // gives 0 and not an error.
    EXPECT_EQ(*batch, c.queued ? 1u : 0u);
  }
}

// Of the four offers 5, 6, 5 and 7, picture 6 is held by a processing row and the second 5 repeats
// an earlier entry of the same batch, which leaves two. The stored row that is not JSON must
// neither block a picture nor make the batch fail.
TEST_F(TaskStoreTest, ABatchQueuesEachWaitingFreeImageOnce) {
  insert_row("extract_metadata", R"({"directory_id":2,"image_id":6})", "processing");
  insert_row("extract_metadata", "not json");
  const auto payload = [](int image) { return json{{"directory_id", 2}, {"image_id", image}}; };
  auto batch = enqueue_image_tasks(
      *f.primary, f.control->wake, "extract_metadata",
      {{payload(5), 5}, {payload(6), 6}, {payload(5), 5}, {payload(7), 7}}, 100);
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(*batch, 2u);
  auto c = conn();
  // The two seeded rows have ids 1 and 2, so id > 2 picks just what the batch wrote. The payloads
  // were given without a library and come back with the primary uuid filled in.
  EXPECT_EQ(
      *c->query_value<std::string>("SELECT group_concat(payload || ' ' || priority || ' ' || "
                                   "status, ';') FROM task_queue WHERE id > 2"),
      R"({"directory_id":2,"image_id":5,"library_id":")" + f.primary->uuid +
          R"("} 100 pending;{"directory_id":2,"image_id":7,"library_id":")" + f.primary->uuid +
          R"("} 100 pending)");
  // An insert refused half-way writes none of the batch, and the next batch goes through.
  exec(
      "CREATE TRIGGER refuse_9 BEFORE INSERT ON task_queue WHEN NEW.payload LIKE "
      "'%\"image_id\":9%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = enqueue_image_tasks(*f.primary, f.control->wake, "extract_metadata",
                                     {{payload(8), 8}, {payload(9), 9}}, 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("refused"), std::string::npos) << refused.error().text();
  // Two seeded rows plus two from the first batch make 4. Picture 8 stands before the refused 9 in
  // the list, so an unchanged count shows that its insert was undone as well.
  EXPECT_EQ(f.count_tasks(), 4);
  // Offering 8 again also proves that no trace of it was left: a surviving row would make this a
  // duplicate and the count would stay at 4.
  auto again =
      enqueue_image_tasks(*f.primary, f.control->wake, "extract_metadata", {{payload(8), 8}}, 0);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(f.count_tasks(), 5);
}

TEST_F(TaskStoreTest, EnqueueWritesCompactSortedPayloadAndGrowingIds) {
  // The keys are given with image_id first but stored with directory_id first, since
  // nlohmann::json keeps object keys sorted by default.
  auto first = enqueue("tag", {{"image_id", 1}, {"directory_id", 2}, {"library_id", "primary"}});
  // The same image_id as in the first payload does not block this one, because no image argument
  // is passed and so the image rule is not used.
  auto second = enqueue("tag", {{"image_id", 1}});
  const std::string mounted = f.mount_library()->uuid;
  auto third = enqueue("verify_files", {{"library_id", mounted}});
  auto fourth = enqueue("verify_files", json::object());
  ASSERT_TRUE(first && second && third && fourth);
  EXPECT_GT(*second, *first);
  // The primary library is stored by its uuid however the producer named it; others as given.
  const std::string uuid = f.primary->uuid;
  EXPECT_EQ(f.task_column(*first, "payload"),
            R"({"directory_id":2,"image_id":1,"library_id":")" + uuid + R"("})");
  EXPECT_EQ(f.task_column(*second, "payload"), R"({"image_id":1,"library_id":")" + uuid + R"("})");
  EXPECT_EQ(f.task_column(*third, "payload"), R"({"library_id":")" + mounted + R"("})");
  EXPECT_EQ(f.task_column(*fourth, "payload"), R"({"library_id":")" + uuid + R"("})");
  EXPECT_EQ(f.task_column(*first, "status"), "pending");
  EXPECT_EQ(f.task_column(*first, "attempts"), "0");
  // The table's CHECK refuses an unknown type as a database error.
  auto bad = enqueue_task(*f.primary, f.control->wake, "nonsense", json::object(), 0);
  ASSERT_FALSE(bad);
  // rfind with start position 0 can match only at the very beginning, which makes this a
  // starts-with check.
  EXPECT_EQ(bad.error().text().rfind("Internal error: Database error: ", 0), 0u) << bad.error().text();
}

// Folders 1 and 2 of the primary library and of a mounted one keep their pictures in the main
// database, folder 3 its own: a tag or age task for picture 5 of folder 1 also covers folder
// 2's, and the start-up fold removes such repeats, and repeats naming the primary library
// another way, keeping the oldest.
TEST_F(TaskStoreTest, APictureOfTheMainDatabaseIsOneTaskWhicheverFolderNamesIt) {
  auto mounted = f.mount_library();
  // Both libraries get the same folder ids 1 to 3, so a folder id alone does not tell whose
  // picture is meant. Only the library separates the two sets.
  for (db::Library* library : {f.primary.get(), mounted.get()}) {
    auto c = library->pool->get();
    ASSERT_TRUE((*c)->exec("INSERT INTO watch_directories (id, path, storage) VALUES "
                           "(1, '/a', 'main'), (2, '/b', 'main'), (3, '/c', 'own')"));
  }
  // Leaves library_id out altogether when no library is given, which stands for the primary one.
  const auto picture = [](std::int64_t folder, const json& library = nullptr) {
    json p = {{"directory_id", folder}, {"image_id", 5}};
    if (!library.is_null()) p["library_id"] = library;
    return p;
  };
  // Calls enqueue_task directly because the fixture's enqueue has no library argument; nullptr
  // goes with payloads of the primary library. The result is true when a row id came back, that
  // is, when a row was written.
  const auto queue = [&](std::string_view type, const json& payload, const db::Library* library) {
    auto id = enqueue_task(*f.primary, f.control->wake, type, payload, 0, 5, library);
    EXPECT_TRUE(id) << id.error().text();
    return id && *id;
  };
  for (const std::string type : {"tag", "age_detect"}) {
    SCOPED_TRACE(type);
    exec("DELETE FROM task_queue");
    EXPECT_TRUE(queue(type, picture(1), nullptr));
    EXPECT_FALSE(queue(type, picture(2, "primary"), nullptr));
    EXPECT_TRUE(queue(type, picture(3), nullptr));
    EXPECT_TRUE(queue(type, picture(1, mounted->uuid), mounted.get()));
    EXPECT_FALSE(queue(type, picture(2, mounted->uuid), mounted.get()));
    // The three rows are the primary library's folder 1, its folder 3, which has its own database,
    // and the mounted library's folder 1. Each folder 2 offer was covered by folder 1 of the same
    // library.
    EXPECT_EQ(f.count_tasks(), 3);
  }
  // Metadata is read per folder's file.
  EXPECT_TRUE(queue("extract_metadata", picture(1), nullptr));
  // Same picture and library, yet a second row is wanted: the rule that joins folders 1 and 2
  // holds for tag and age_detect, not for extract_metadata.
  EXPECT_TRUE(queue("extract_metadata", picture(2), nullptr));

  exec("DELETE FROM task_queue");
  const std::string uuid = f.primary->uuid;
  // Stored by direct insert, since enqueue_task would refuse the repeats that the fold has to
  // find. The order matters too, because the lowest id of each group is the one kept.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"tag", R"({"directory_id":1,"image_id":5})"},                            // kept
      {"tag", R"({"directory_id":2,"image_id":5,"library_id":")" + uuid + R"("})"},
      {"tag", R"({"directory_id": 1, "image_id": 5, "library_id": "primary"})"},
      {"tag", R"({"directory_id":3,"image_id":5})"},                            // kept
      {"age_detect", R"({"directory_id":2,"image_id":5,"library_id":")" + mounted->uuid + R"("})"},  // kept
      {"age_detect", R"({"directory_id":1,"image_id":5,"library_id":")" + mounted->uuid + R"("})"},
      {"extract_metadata", R"({"directory_id":1,"image_id":5})"},               // kept
      {"extract_metadata", R"({"directory_id":1,"image_id":5,"library_id":"primary"})"},
      {"scan_directory", R"({"directory_id":1})"},                              // kept
      {"scan_directory", R"({"directory_id":1})"},                              // kept
  };
  std::vector<std::int64_t> ids;
  for (const auto& [type, payload] : stored) ids.push_back(insert_row(type, payload));
  // The same picture as the first stored row, but already running. The fold must neither remove it
  // nor drop the waiting row because of it.
  const auto processing = insert_row("tag", R"({"directory_id":1,"image_id":5})", "processing");
  auto folded = fold_duplicate_picture_tasks(f.registry->all_libraries());
  ASSERT_TRUE(folded) << folded.error().text();
  // The four removed are entries 1, 2, 5 and 7, counted from 0. The two equal scan_directory rows
  // both stay, as they are not picture tasks.
  EXPECT_EQ(*folded, 4);
  std::set<std::int64_t> left;
  auto c = conn();
  auto st = *c->prepare("SELECT id FROM task_queue");
  while (*st.step()) left.insert(st.get_int64(0));
  EXPECT_EQ(left, (std::set<std::int64_t>{ids[0], ids[3], ids[4], ids[6], ids[8], ids[9], processing}));
}

// The loop can queue the same payload again and again because verify_files without a directory is
// not treated as a duplicate.
TEST_F(TaskStoreTest, EnqueueWakesAWaitingWorker) {
  boost::asio::io_context io;
  // Keeps io.run() from returning for lack of work before the coroutine has been spawned on it.
  auto guard = boost::asio::make_work_guard(io);
  std::jthread runner([&] { io.run(); });
  // Without the wake-up the wait would last far longer than any test run.
  auto waiting = boost::asio::co_spawn(io, f.control->wake.wait_for(std::chrono::hours(1)), boost::asio::use_future);
  // Enqueue until the waiter is woken: a notify before its wait began reaches nobody.
  while (waiting.wait_for(1ms) != std::future_status::ready) enqueue("verify_files", json::object());
  // Rethrows an exception that ended the coroutine, so a wait that failed is not taken for a
  // wake-up.
  waiting.get();
  // The runner is destroyed before the guard, as it was declared later, and its destructor joins
  // the thread. Unless the guard is released first, io.run() would not return and the join would
  // hang.
  guard.reset();
}

TEST_F(TaskStoreTest, ClaimTakesPriorityThenEligibilityThenAge) {
  const auto low = insert_row("verify_files", "{}", "pending", 0);
  const auto high = insert_row("verify_files", "{}", "pending", 300);
  const auto retried = insert_row("verify_files", "{}", "pending", 5);
  const auto plain = insert_row("verify_files", "{}", "pending", 5);
  // Gives all four rows the same age, so age cannot explain the order in which they are claimed.
  exec("UPDATE task_queue SET created_at = datetime('now', '-1 hour')");
  exec("UPDATE task_queue SET next_attempt_at = datetime('now', '+1 hour') WHERE id = " + std::to_string(retried));

  std::vector<std::int64_t> order;
  while (true) {
    // None of these rows names a library, so the empty list of mounted libraries holds nothing
    // back.
    auto claimed = claim_next_task(*f.primary->pool, {});
    ASSERT_TRUE(claimed);
    if (!*claimed) break;
    EXPECT_EQ(f.task_column((*claimed)->id, "status"), "processing");
    EXPECT_NE(f.task_column((*claimed)->id, "started_at"), "");
    order.push_back((*claimed)->id);
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{high, plain, low}));  // the retried one is not due

  // Once due, a retried task is ordered by its retry time, after older plain tasks.
  exec("UPDATE task_queue SET status = 'pending', next_attempt_at = datetime('now', '-1 minute') WHERE id = " +
       std::to_string(retried));
  const auto newer = insert_row("verify_files", "{}", "pending", 5);
  exec("UPDATE task_queue SET created_at = datetime('now', '-2 minutes') WHERE id = " + std::to_string(newer));
  auto claimed = claim_next_task(*f.primary->pool, {});
  ASSERT_TRUE(claimed && *claimed);
  // Both have priority 5. The retried row was created an hour ago but counts from its retry time,
  // one minute ago, so the row created two minutes ago goes first. Ordering by created_at alone
  // would pick the retried one.
  EXPECT_EQ((*claimed)->id, newer);
}

// A registered library that is not mounted holds its tasks back; the primary library's, a
// mounted library's and those naming no registered library are claimed as usual.
TEST_F(TaskStoreTest, ClaimPassesOverTheTasksOfARegisteredLibraryThatIsNotMounted) {
  exec(
      "INSERT INTO mounted_libraries (uuid, name, path) VALUES ('away', 'Away', '/a'), "
      "('here', 'Here', '/h')");
  // Has the highest priority of the five, so it would be claimed first if it were not held back.
  const auto away = insert_row("verify_files", R"({"library_id":"away"})", "pending", 9);
  const auto here = insert_row("verify_files", R"({"library_id":"here"})", "pending", 8);
  // Names a library with no row in mounted_libraries. Only registered libraries can hold tasks
  // back, so this one is claimed although it is not in the list passed in.
  const auto unknown = insert_row("verify_files", R"({"library_id":"nowhere"})", "pending", 7);
  const auto primary = insert_row("verify_files", R"({"directory_id":1})", "pending", 6);
  // A payload that cannot be parsed must not make the claim query fail or leave the row waiting
  // for good.
  const auto broken = insert_row("verify_files", "not json", "pending", 5);
  std::vector<std::int64_t> order;
  while (true) {
    auto claimed = claim_next_task(*f.primary->pool, {f.primary->uuid, "here"});
    ASSERT_TRUE(claimed) << claimed.error().text();
    if (!*claimed) break;
    order.push_back((*claimed)->id);
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{here, unknown, primary, broken}));
  EXPECT_EQ(f.task_column(away, "status"), "pending");
  // The held row was left pending, so it can be claimed as soon as its library is in the list.
  auto mounted = claim_next_task(*f.primary->pool, {"away"});
  ASSERT_TRUE(mounted && *mounted);
  EXPECT_EQ((*mounted)->id, away);
}

TEST_F(TaskStoreTest, ConcurrentClaimsTakeEachTaskOnce) {
  constexpr int kTasks = 200;
  {
    auto c = conn();
    // One transaction around the inserts, so SQLite commits once and not 200 times. It must be
    // committed before the threads start, or they would not see the rows.
    ASSERT_TRUE(c->exec("BEGIN"));
    for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(c->execute("INSERT INTO task_queue (task_type, payload) VALUES ('verify_files', '{}')"));
    ASSERT_TRUE(c->exec("COMMIT"));
  }
  std::mutex mu;
  std::multiset<std::int64_t> claimed;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (true) {
        auto task = claim_next_task(*f.primary->pool, {});
        ASSERT_TRUE(task) << task.error().text();
        if (!*task) return;
        // The lock covers only the shared set. Claiming happens outside it, so the six threads
        // really do compete for rows.
        std::lock_guard lock(mu);
        claimed.insert((*task)->id);
      }
    });
  }
  // Destroying the jthreads joins them, which is what allows claimed to be read below without the
  // lock.
  threads.clear();
  EXPECT_EQ(claimed.size(), static_cast<std::size_t>(kTasks));
  // Both sizes are needed. A task taken twice would raise the multiset to 201 while the set stayed
  // at 200, and a lost one would lower both.
  EXPECT_EQ(std::set<std::int64_t>(claimed.begin(), claimed.end()).size(), static_cast<std::size_t>(kTasks));
}

TEST_F(TaskStoreTest, NullPayloadIsClaimedAsEmpty) {
  const auto id = insert_row("upload", std::nullopt);
  auto claimed = claim_next_task(*f.primary->pool, {});
  // error() is read only when the claim failed, as a successful result has no error to print.
  ASSERT_TRUE(claimed && *claimed) << (claimed ? "" : claimed.error().text());
  EXPECT_EQ((*claimed)->id, id);
  EXPECT_EQ((*claimed)->payload, "");
}

// Three attempts in all. Failing with attempts at 0 and 1 puts the row back to pending with a
// delay of 1 and then 2 seconds; failing with attempts at 2 marks it failed and schedules nothing.
TEST_F(TaskStoreTest, FailuresRetryWithBackOffThenFailForGood) {
  test::LogCapture log;
  const auto id = insert_row("age_detect", "{}");
  const AppResult<void> failure = AppError::internal("Missing image_id in age_detect task");
  std::vector<std::chrono::seconds> retries;
  const auto on_retry = [&](std::chrono::seconds s) { retries.push_back(s); };

  for (std::int64_t attempt = 0; attempt < 3; ++attempt) {
    // Clears the delay set by the previous round, so the row can be claimed at once without
    // sleeping through it.
    exec("UPDATE task_queue SET next_attempt_at = NULL");
    auto claimed = claim_next_task(*f.primary->pool, {});
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ((*claimed)->attempts, attempt);
    auto status = finish_task(*f.primary->pool, id, "age_detect", attempt, failure, false, on_retry);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, attempt < 2 ? "pending" : "failed");
    EXPECT_EQ(f.task_column(id, "attempts"), std::to_string(attempt + 1));
    EXPECT_EQ(f.task_column(id, "error_message"), "Internal error: Missing image_id in age_detect task");
    if (attempt < 2) {
      // The shift gives 1 second for attempt 0 and 2 for attempt 1. A range is used because the
      // clock moves on between the update and this query, which can only bring the stored time
      // nearer.
      EXPECT_EQ(f.count_tasks("next_attempt_at > datetime('now') AND next_attempt_at <= datetime('now', '+" +
                              std::to_string(1 << attempt) + " seconds')"),
                1);
      EXPECT_EQ(f.task_column(id, "started_at"), "");
    } else {
      EXPECT_EQ(f.task_column(id, "next_attempt_at"), "");
      EXPECT_NE(f.task_column(id, "completed_at"), "");
    }
  }
  // The callback ran for the two retries and not for the final failure.
  EXPECT_EQ(retries, (std::vector<std::chrono::seconds>{1s, 2s}));
  EXPECT_TRUE(log.contains("[TaskQueue] Task #" + std::to_string(id) +
                           " (age_detect) failed (attempt 1/3), retrying in 1s: Internal error: Missing image_id"));
  EXPECT_TRUE(log.contains("failed (attempt 2/3), retrying in 2s"));
  EXPECT_TRUE(log.contains("[TaskQueue] Task #" + std::to_string(id) +
                           " (age_detect) permanently failed after 3 attempts: Internal error: Missing"));
}

TEST_F(TaskStoreTest, SuccessAfterFailuresKeepsAttemptsAndClearsError) {
  const auto id = insert_row("verify_files", "{}", "processing");
  exec("UPDATE task_queue SET attempts = 2, error_message = 'old'");
  // Attempts count failures only: a success after two of them leaves the 2 as it is, while the old
  // error text is removed.
  auto status = finish_task(*f.primary->pool, id, "verify_files", 2, AppResult<void>{}, false, {});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "completed");
  EXPECT_EQ(f.task_column(id, "attempts"), "2");
  EXPECT_EQ(f.task_column(id, "error_message"), "");
}

TEST_F(TaskStoreTest, CancellationWinsOverTheRunsOutcome) {
  test::LogCapture log;
  // The cancel route marks the row first, then cancels the token; the worker then finishes.
  const auto id = insert_row("complete_directory_imports", "{}", "cancelled");
  auto status = finish_task(*f.primary->pool, id, "complete_directory_imports", 0, AppResult<void>{}, true, {});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "cancelled");
  EXPECT_TRUE(log.contains("[TaskQueue] Task #" + std::to_string(id) + " (complete_directory_imports) cancelled"));

  // A row changed by another writer while it ran is never overwritten by the result.
  const auto other = insert_row("verify_files", "{}", "cancelled");
  // The row's own status decides here, even though the flag says the run was not cancelled. The
  // failure is dropped: no retry is scheduled, attempts stay at 0 and the stored status is
  // returned.
  status = finish_task(*f.primary->pool, other, "verify_files", 0, AppError::internal("boom"), false, {});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "cancelled");
  EXPECT_EQ(f.task_column(other, "attempts"), "0");

  // A running task cancelled through its token alone is recorded as cancelled.
  const auto running = insert_row("scan_directory", "{}", "processing");
  // The opposite case: the row still says processing, but the flag is true. The error passed along
  // must not turn this into a retry.
  status = finish_task(*f.primary->pool, running, "scan_directory", 0, AppError::internal("x"), true, {});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "cancelled");
  EXPECT_NE(f.task_column(running, "completed_at"), "");
}

// The limit counts characters, not bytes, and includes the "Internal error: " prefix.
TEST_F(TaskStoreTest, LongErrorsAreCutToTheirFirst4096Characters) {
  const std::string long_text(5000, 'e');
  std::string multibyte;
  for (int i = 0; i < 5000; ++i) multibyte += "\xc3\xa9";  // é
  for (const auto& text : {long_text, multibyte}) {
    const auto id = insert_row("verify_files", "{}", "processing");
    ASSERT_TRUE(finish_task(*f.primary->pool, id, "verify_files", 0, AppError::internal(text), false, {}));
    const std::string stored = f.task_column(id, "error_message");
    EXPECT_EQ(stored, truncate_chars("Internal error: " + text, kErrorTextLimit));
    // Checks the length without relying on truncate_chars. The prefix takes 16 characters, which
    // leaves 4080 of the text: 4096 bytes in all for plain letters, but 16 + 4080 * 2 = 8176 for
    // é, which takes two bytes in UTF-8.
    EXPECT_EQ(stored.size(), text == long_text ? 4096u : 16u + (4096u - 16u) * 2u);
  }
}

// With the row gone there is no status to return, so even a successful run must be reported as an
// error and not as completed.
TEST_F(TaskStoreTest, FinishOfADeletedRowIsADatabaseError) {
  const auto id = insert_row("verify_files", "{}", "processing");
  exec("DELETE FROM task_queue");
  auto status = finish_task(*f.primary->pool, id, "verify_files", 0, AppResult<void>{}, false, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text().rfind("Internal error: Database error: ", 0), 0u);
}

TEST_F(TaskStoreTest, ResetPutsStuckTasksBackToPending) {
  insert_row("verify_files", "{}", "processing");
  insert_row("verify_files", "{}", "processing");
  insert_row("verify_files", "{}", "completed");
  auto reset = reset_stuck_tasks(*f.primary->pool);
  ASSERT_TRUE(reset);
  // Only the two processing rows are counted and put back; the completed one keeps its status.
  EXPECT_EQ(*reset, 2);
  EXPECT_EQ(f.count_tasks("status = 'pending' AND started_at IS NULL"), 2);
}

}  // namespace
}  // namespace varnica::services::task_queue
