// The /api/library routes through the real server over real main and directory databases.
#include "app/state.hpp"
#include "services/events.hpp"
#include "services/task_queue/control.hpp"
#include "support/app_test_server.hpp"
#include "support/image_fixture.hpp"
#include "support/library_sql.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::primary_library {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives the library routes end to end: each test seeds rows with plain SQL, sends HTTP requests
// to a running server, then checks both the JSON answer and the rows or files left behind. Tasks,
// tags and watched folders sit in the main database, while images, their file rows and their tag
// links sit in one database per directory id. Seeded tasks must keep their status until a route
// changes it, since the tests count them by status. Most answers go through the helper that
// expects a 200, and refusals use the raw call so that status and body can be checked apart.
class LibraryRoutes : public ::testing::Test {
 protected:
  db::Library& library() { return *server_.state().libraries.primary(); }

  // Images id 1..n with the given ratings, each with one file row.
  void add_images(std::int64_t dir, const std::vector<std::string>& ratings) {
    // Ids restart at 1 in every directory, so image 1 of directory 1 and image 1 of directory 2
    // are different pictures. The hash and path carry the directory to keep them apart: the first
    // image of directory 2 gets hash h2_1 and path /m/2/1.
    for (std::size_t i = 0; i < ratings.size(); ++i) {
      const std::string id = std::to_string(i + 1);
      sql.dir(dir, "INSERT INTO images (id, filename, file_hash, rating) VALUES (" + id +
                       ", 'f" + id + "', 'h" + std::to_string(dir) + "_" + id + "', '" +
                       ratings[i] + "');INSERT INTO image_files (image_id, original_path) VALUES (" +
                       id + ", '/m/" + std::to_string(dir) + "/" + id + "');");
    }
  }
  // A task row; `extra` holds further "column = value" pairs as columns and values.
  void task(std::int64_t id, const std::string& type, const std::string& status,
            const std::string& payload = "'{}'", int priority = 0,
            const std::string& created = "2024-01-01 00:00:00",
            const std::string& completed = "NULL") {
    // Payload and completion time are spliced in as SQL expressions, so callers bring their own
    // quotes and can also pass NULL or a datetime() call. Type, status and creation time are
    // quoted here and must be passed bare. Columns not named, such as attempts, take the schema's
    // defaults.
    sql.main("INSERT INTO task_queue (id, task_type, status, payload, priority, created_at, "
             "completed_at) VALUES (" +
             std::to_string(id) + ", '" + type + "', '" + status + "', " + payload + ", " +
             std::to_string(priority) + ", '" + created + "', " + completed + ");");
  }

  test::HttpResponse call(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    auto c = server_.client();
    if (method == "POST") return c.post(target, body);
    return c.request(method, target, body, {{"content-type", "application/json"}});
  }
  // A status other than 200 fails the test without ending it. The raw body then comes back as a
  // JSON string, unparsed, so an error that isn't JSON can't throw here and shows up in the
  // caller's comparison.
  json ok(const std::string& method, const std::string& target, const std::string& body = "") {
    auto r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << r.body;
    return r.status == 200 ? r.json() : json(r.body);
  }
  // Keeps the order of the answer, so comparing the result checks the sorting as well as which
  // tasks were listed.
  static std::vector<std::int64_t> task_ids(const json& list) {
    std::vector<std::int64_t> ids;
    for (const auto& t : list["tasks"]) ids.push_back(t["id"]);
    return ids;
  }

  // Must stay declared before the SQL helper below, whose initialiser reads the primary library
  // out of this server; members are built in order of declaration.
  test::AppTestServer server_;
  test::LibrarySql sql{*server_.state().libraries.primary()};
  test::TempDir files_;
};

TEST_F(LibraryRoutes, StatisticsAndUntaggedCountSumEveryWatchedFolder) {
  // With no folder and no image the count is a plain 0, not null or an error.
  EXPECT_EQ(ok("GET", "/api/library/untagged"), json({{"untagged_count", 0}}));
  sql.main(
      "INSERT INTO watch_directories (id, path) VALUES (1, '/a'), (2, '/b');"
      "INSERT INTO tags (id, name) VALUES (10, 'cat'), (11, 'dog');");
  // Directories 1 and 2 hold 3 + 2 = 5 images, which is the expected total. By rating that makes
  // pg 2 + 1, r 1 and x 1, with no xxx entry from directory 3.
  add_images(1, {"pg", "pg", "x"});
  add_images(2, {"pg", "r"});
  add_images(3, {"xxx"});  // the database of a folder no longer watched: not counted
  // Image 1 gets two more file rows, both missing: missing_files counts rows, so it becomes 2,
  // while the image total stays 5. One tag link is manual and the other is not, and either kind
  // makes its image count as tagged.
  sql.dir(1,
          "UPDATE images SET is_favorite = 1 WHERE id = 1;"
          "INSERT INTO image_files (image_id, original_path, file_status) VALUES "
          "(1, '/gone1', 'missing'), (1, '/gone2', 'missing');"
          "INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (1, 10, 1), (2, 11, 0);");
  // An empty file whose name is no directory id lands among the directory databases. The
  // statistics must still answer and leave it out.
  files_.write("x.txt", "");
  fs::copy_file(files_.path() / "x.txt", library().directory_dbs.directories_dir() / "notes.db");
  // One task in each of three states; the queue part of the answer reports pending and processing
  // only, so the failed one must not appear.
  task(1, "tag", "pending");
  task(2, "tag", "processing");
  task(3, "tag", "failed");

  EXPECT_EQ(ok("GET", "/api/library/stats"),
            json({{"total_images", 5},
                  {"favorites", 1},
                  {"total_tags", 2},
                  {"watch_directories", 2},
                  {"missing_files", 2},
                  {"by_rating", {{"pg", 3}, {"r", 1}, {"x", 1}}},
                  {"queue", {{"pending", 1}, {"processing", 1}}}}));
  // Image 3 of directory 1 and both images of directory 2 have no tag link: 1 + 2 = 3.
  EXPECT_EQ(ok("GET", "/api/library/untagged"), json({{"untagged_count", 3}}));
}

TEST_F(LibraryRoutes, EventStreamGreetsThenRelaysLibraryEvents) {
  auto stream = server_.client().open_stream("/api/library/events");
  EXPECT_EQ(stream.header("content-type"), "text/event-stream");
  // The greeting is read off before anything is emitted, so the next block taken from the stream
  // is the relayed event.
  const std::string greeting = stream.next_block();
  ASSERT_TRUE(greeting.starts_with("data: {\"timestamp\":")) << greeting;
  EXPECT_NE(greeting.find("\"type\":\"connected\"}"), std::string::npos);
  services::emit_event(server_.state().events->library, "image_added", {{"id", 4}});
  const std::string event = stream.next_block();
  // The timestamp changes from run to run, so only the text around it is compared. The keys come
  // in alphabetical order, and the blank line at the end is what closes a server-sent event.
  EXPECT_TRUE(event.starts_with("data: {\"data\":{\"id\":4},\"timestamp\":")) << event;
  EXPECT_TRUE(event.ends_with("\"type\":\"image_added\"}\n\n")) << event;
}

TEST_F(LibraryRoutes, QueueSummaryAndTaskListOrderFilterAndPage) {
  // An empty queue answers with empty objects and an empty list, so clients can read the same keys
  // without a null check.
  EXPECT_EQ(ok("GET", "/api/library/queue"),
            json({{"by_status", json::object()},
                  {"pending_by_type", json::object()},
                  {"recent_failures", json::array()}}));
  task(1, "tag", "completed");
  task(2, "tag", "pending", "'{\"image_id\": 7}'", 5, "2024-01-01 00:00:00");
  task(3, "scan_directory", "pending", "'not json'", 5, "2024-01-02 00:00:00");
  task(4, "tag", "pending", "'{}'", 300);
  task(5, "tag", "cancelled");
  task(6, "tag", "failed", "'{}'", 0, "2024-01-01 00:00:00", "'2024-02-01 00:00:00'");
  task(7, "age_detect", "failed", "'{}'", 0, "2024-01-01 00:00:00", "'2024-03-01 00:00:00'");
  task(8, "tag", "failed");  // no completed_at: listed last among failures
  task(9, "tag", "processing");
  task(10, "tag", "pending", "NULL");  // unreadable payload: counted, not listed

  const json summary = ok("GET", "/api/library/queue");
  EXPECT_EQ(summary["by_status"], json({{"cancelled", 1},
                                        {"completed", 1},
                                        {"failed", 3},
                                        {"pending", 4},
                                        {"processing", 1}}));
  EXPECT_EQ(summary["pending_by_type"], json({{"scan_directory", 1}, {"tag", 4}}));
  // Failures come newest completion first: 7 (March), 6 (February), then 8, which has no
  // completion time.
  ASSERT_EQ(summary["recent_failures"].size(), 3u);
  EXPECT_EQ(summary["recent_failures"][0],
            json({{"attempts", 0}, {"error", nullptr}, {"id", 7}, {"type", "age_detect"}}));
  EXPECT_EQ(summary["recent_failures"][2]["id"], 8);

  const json all = ok("GET", "/api/library/queue/tasks");
  EXPECT_EQ(all["total"], 10);
  // Statuses are grouped as processing, pending, failed, cancelled, completed. Among pending tasks
  // the higher priority leads, so 4 with 300 comes first; 3 and 2 share priority 5, and the later
  // created 3 wins. Task 10 is absent here although the total of 10 includes it.
  EXPECT_EQ(task_ids(all), (std::vector<std::int64_t>{9, 4, 3, 2, 6, 7, 8, 5, 1}));
  // Position 3 is task 2, whose payload arrives as parsed JSON. Position 2 is task 3, whose text
  // does not parse and is shown as an empty object, which keeps the task in the list.
  EXPECT_EQ(all["tasks"][3]["payload"], json({{"image_id", 7}}));
  EXPECT_EQ(all["tasks"][2]["payload"], json::object());

  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
    std::int64_t total;
  };
  // The total follows the filters but not the page: limit=2&offset=1 skips task 9 and returns 4
  // and 3, still out of 10. An empty status is a filter that matches nothing, not a missing
  // filter. A negative offset acts as 0, and one past the end gives an empty page.
  for (const Case& c : std::vector<Case>{
           {"status=failed&task_type=tag", {6, 8}, 2},
           {"status=", {}, 0},
           {"limit=2&offset=1", {4, 3}, 10},
           {"limit=0", {9}, 10},      // at least one per page
           {"limit=-1", {9}, 10},     // never "no limit"
           {"offset=-4&limit=1", {9}, 10},
           {"offset=50", {}, 10},
       }) {
    const json page = ok("GET", "/api/library/queue/tasks?" + c.query);
    EXPECT_EQ(task_ids(page), c.ids) << c.query;
    EXPECT_EQ(page["total"], c.total) << c.query;
  }
  // Task 10 is counted but not listed, so it could use up a place in a page and upset the exact
  // sizes below. Without it there are 9 + 250 = 259 rows, more than the largest page.
  sql.main("DELETE FROM task_queue WHERE id = 10");
  for (int i = 0; i < 250; ++i) task(100 + i, "tag", "completed");
  // A limit above 200 is cut down to 200, and leaving it out gives 50.
  EXPECT_EQ(ok("GET", "/api/library/queue/tasks?limit=500")["tasks"].size(), 200u);
  EXPECT_EQ(ok("GET", "/api/library/queue/tasks")["tasks"].size(), 50u);
  // Numbers out of range are clamped, but text that is no number, the empty string included, is
  // refused.
  EXPECT_EQ(call("GET", "/api/library/queue/tasks?limit=abc").status, 400);
  EXPECT_EQ(call("GET", "/api/library/queue/tasks?offset=").status, 400);
}

TEST_F(LibraryRoutes, PauseResumeCancelAndRetry) {
  EXPECT_EQ(ok("GET", "/api/library/queue/paused"), json({{"paused", false}}));
  // Pausing twice gives the same answer both times: the route sets a state and does not toggle it.
  EXPECT_EQ(ok("POST", "/api/library/queue/pause"), json({{"paused", true}}));
  EXPECT_EQ(ok("POST", "/api/library/queue/pause"), json({{"paused", true}}));
  EXPECT_EQ(ok("GET", "/api/library/queue/paused"), json({{"paused", true}}));
  EXPECT_EQ(ok("POST", "/api/library/queue/resume"), json({{"paused", false}}));

  task(42, "tag", "pending");
  task(43, "tag", "processing");
  task(44, "tag", "completed");
  task(45, "tag", "failed");
  // Stands in for a worker busy with task 43. Cancelling through the route must be visible on this
  // local token, which is how running work learns that it should stop.
  services::task_queue::CancellationToken token;
  server_.state().task_queue_control->running_tasks.insert(43, token);

  EXPECT_EQ(ok("POST", "/api/library/queue/tasks/42/cancel"),
            json({{"cancelled", true}, {"previous_status", "pending"}, {"task_id", 42}}));
  // A cancelled pending task also gets a completion time, which the clean-up by age depends on.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM task_queue WHERE id = 42 AND status = 'cancelled' "
                     "AND completed_at IS NOT NULL"),
            1);
  EXPECT_EQ(ok("POST", "/api/library/queue/tasks/43/cancel")["previous_status"], "processing");
  EXPECT_TRUE(token.is_cancelled());
  // A failed task may still be cancelled. That takes 45 out of the failed ones, so the retry
  // further down does not pick it up.
  EXPECT_EQ(ok("POST", "/api/library/queue/tasks/45/cancel")["previous_status"], "failed");

  struct Refusal {
    std::string id;
    int status;
    std::string detail;
  };
  // Completed and cancelled are final, so cancelling again is a 400 that names the state. The id
  // -3 is a valid number without a row, hence 404, whereas abc below cannot be read as an id at
  // all and gives 400.
  for (const Refusal& r : std::vector<Refusal>{{"44", 400, "Task 44 is already completed"},
                                               {"42", 400, "Task 42 is already cancelled"},
                                               {"-3", 404, "Task -3 not found"}}) {
    auto answer = call("POST", "/api/library/queue/tasks/" + r.id + "/cancel");
    EXPECT_EQ(answer.status, r.status) << r.id;
    EXPECT_EQ(answer.json(), json({{"detail", r.detail}})) << r.id;
  }
  EXPECT_EQ(call("POST", "/api/library/queue/tasks/abc/cancel").status, 400);

  task(46, "tag", "failed");
  // The placeholder texts only need to be non-null, so that the check after the retry can tell
  // that both times were reset.
  sql.main("UPDATE task_queue SET attempts = 3, error_message = 'boom', next_attempt_at = 'x', "
           "completed_at = 'y' WHERE id = 46");
  EXPECT_EQ(ok("POST", "/api/library/queue/retry-failed"), json({{"retried", 1}}));
  // A retry starts the attempts again from 0 and clears both times, but keeps the last error
  // message.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM task_queue WHERE id = 46 AND status = 'pending' AND "
                     "attempts = 0 AND error_message = 'boom' AND next_attempt_at IS NULL AND "
                     "completed_at IS NULL"),
            1);
  // Task 46 is pending by now, so a second retry finds nothing to do.
  EXPECT_EQ(ok("POST", "/api/library/queue/retry-failed"), json({{"retried", 0}}));
}

TEST_F(LibraryRoutes, CleanUpRoutes) {
  // The two ages lie on either side of the default limit: 30 hours is old enough to be cleared
  // without a parameter, 2 hours is not.
  task(1, "tag", "completed", "'{}'", 0, "2024-01-01 00:00:00", "datetime('now', '-30 hours')");
  task(2, "tag", "failed", "'{}'", 0, "2024-01-01 00:00:00", "datetime('now', '-2 hours')");
  task(3, "tag", "cancelled");  // no completed_at: never cleared by age
  // A negative age clears nothing, even though task 1 finished 30 hours ago.
  EXPECT_EQ(ok("DELETE", "/api/library/queue/completed?older_than_hours=-5"),
            json({{"cleared", 0}}));
  EXPECT_EQ(call("DELETE", "/api/library/queue/completed?older_than_hours=abc").status, 400);
  EXPECT_EQ(ok("DELETE", "/api/library/queue/completed"), json({{"cleared", 1}}));
  // An age of 0 takes the failed task too: despite the route's name, finished tasks other than
  // completed ones are cleared.
  EXPECT_EQ(ok("DELETE", "/api/library/queue/completed?older_than_hours=0"),
            json({{"cleared", 1}}));
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM task_queue"), 1);
  sql.main("DELETE FROM task_queue");

  // Tasks 5, 9 and 10 all ask for image 7 of directory 3. The others each differ in one way that
  // matters below: 6 holds its directory id as a string, 7 is already processing, and 8 is of
  // another type.
  task(5, "tag", "pending", "'{\"image_id\": 7, \"directory_id\": 3}'");
  task(6, "tag", "pending", "'{\"image_id\": 8, \"directory_id\": \"3\"}'");
  task(7, "tag", "processing", "'{\"image_id\": 9, \"directory_id\": 3}'");
  task(8, "scan_directory", "pending", "'{\"directory_id\": 3}'");
  task(9, "tag", "pending", "'{\"image_id\": 7, \"directory_id\": 3}'");
  task(10, "tag", "pending", "'{\"directory_id\":3, \"image_id\":7}'");
  EXPECT_EQ(ok("DELETE", "/api/library/queue/pending/directory/4"), json({{"cleared", 0}}));
  // 9 repeats 5's text; 10 names the same picture in other words, which counts as well.
  EXPECT_EQ(ok("POST", "/api/library/clear-duplicate-tasks"), json({{"duplicates_removed", 2}}));
  // The earliest of the three equal tasks, 5, is the one that is kept.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM task_queue WHERE id IN (9, 10)"), 0);
  // Only task 5 goes: a directory id stored as a string does not match the number 3, and
  // processing tasks and folder scans are left alone.
  EXPECT_EQ(ok("DELETE", "/api/library/queue/pending/directory/3"), json({{"cleared", 1}}));
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM task_queue"), 3);  // 6, 7 and 8 stay

  task(11, "age_detect", "pending");
  // An empty type matches no task. If it were read as no filter, this call would cancel everything
  // pending.
  EXPECT_EQ(ok("DELETE", "/api/library/clear-pending-tasks?task_type="), json({{"cancelled", 0}}));
  EXPECT_EQ(ok("DELETE", "/api/library/clear-pending-tasks?task_type=tag"),
            json({{"cancelled", 1}}));
  // Unlike the cancel route for a single task, this one marks the row as failed with a message and
  // sets no completion time.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM task_queue WHERE id = 6 AND status = 'failed' AND "
                     "error_message = 'Cancelled by user' AND completed_at IS NULL"),
            1);
  // Without a type the two tasks still pending, 8 and 11, are cancelled. Their rows stay, which is
  // why the next call finds nothing pending to clear.
  EXPECT_EQ(ok("DELETE", "/api/library/clear-pending-tasks"), json({{"cancelled", 2}}));
  EXPECT_EQ(ok("DELETE", "/api/library/queue/pending"), json({{"cleared", 0}}));
  // Reset deletes rows in any state: the failed 6, 8 and 11 and the processing 7 make 4.
  EXPECT_EQ(ok("POST", "/api/library/queue/reset"), json({{"deleted", 4}}));
  // Ids go on counting after a reset, so an id a client still remembers is not given to a new
  // task.
  sql.main("INSERT INTO task_queue (task_type) VALUES ('tag')");
  EXPECT_GT(sql.main_int("SELECT MAX(id) FROM task_queue"), 11);
}

TEST_F(LibraryRoutes, MaintenanceJobsQueueAndRepair) {
  sql.main("INSERT INTO tags (id, name) VALUES (10, 'cat');"
           "INSERT INTO watch_directories (id, path) VALUES (1, '/m/1'), (2, '/m/2')");
  add_images(1, {"pg", "pg"});
  add_images(2, {"pg"});
  sql.dir(1, "INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (1, 10, 1)");

  // An unknown directory queues nothing, and asking about it must not create a database file for
  // it as a side effect.
  EXPECT_EQ(ok("POST", "/api/library/tag-untagged?directory_id=99"), json({{"queued", 0}}));
  EXPECT_FALSE(fs::exists(library().directory_dbs.directories_dir() / "99.db"));
  EXPECT_EQ(call("POST", "/api/library/tag-untagged?directory_id=abc").status, 400);
  // Image 1 of directory 1 is tagged, which leaves image 2. The call for all folders then adds
  // only image 1 of directory 2, because image 2 is already queued, and the third call finds
  // nothing new.
  EXPECT_EQ(ok("POST", "/api/library/tag-untagged?directory_id=1"), json({{"queued", 1}}));
  EXPECT_EQ(ok("POST", "/api/library/tag-untagged"), json({{"queued", 1}}));
  EXPECT_EQ(ok("POST", "/api/library/tag-untagged"), json({{"queued", 0}}));
  // The primary library is named by its uuid, as every producer names it.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM task_queue WHERE task_type = 'tag' AND priority = 5 "
                         "AND payload = '{\"directory_id\":1,\"image_id\":2,\"library_id\":\"" +
                         library().uuid + "\"}'"),
            1);
  // Age detection takes all three images, the tagged one included, and is not held back by the tag
  // tasks already queued for the others.
  EXPECT_EQ(ok("POST", "/api/library/detect-ages"), json({{"queued", 3}}));

  const json first = ok("POST", "/api/library/verify-files");
  // Verification is not merged with a waiting one: each request queues its own task.
  const json second = ok("POST", "/api/library/verify-files");
  EXPECT_EQ(first["message"], "File verification queued");
  EXPECT_NE(first["task_id"], second["task_id"]);

  // Thumbnails: a real picture for image 1 of directory 2, a missing source for the others.
  const fs::path picture = files_.path() / "pic.png";
  test::write_solid_image(picture, 40, 30, {200, 10, 10});
  sql.dir(2, "UPDATE image_files SET original_path = '" + picture.string() + "'");
  sql.dir(1, "UPDATE image_files SET file_exists = 0 WHERE image_id = 2");
  // Here missing counts thumbnails that were lacking, not source files, so it equals failed plus
  // regenerated.
  EXPECT_EQ(ok("POST", "/api/library/regenerate-thumbnails?directory_id=2"),
            json({{"failed", 0}, {"missing", 1}, {"regenerated", 1}}));
  // The thumbnail is named after the image's file_hash, and reading it back proves that the
  // content is WebP, not just the extension.
  EXPECT_EQ(test::read_image(library().thumbnails_dir() / "h2_1.webp").loader, "webpload");
  // Directory 2 has its thumbnail now, and image 2 of directory 1 is passed over because of
  // file_exists = 0. That leaves image 1, whose source /m/1/1 is not on disk: one missing, one
  // failed.
  EXPECT_EQ(ok("POST", "/api/library/regenerate-thumbnails"),
            json({{"failed", 1}, {"missing", 1}, {"regenerated", 0}}));

  // clean-missing needs the watched folder itself to exist.
  sql.main("UPDATE watch_directories SET path = '" + files_.path().string() + "' WHERE id = 2");
  // A second location for image 1, at a path that was never written. It is the one row removed:
  // pic.png exists, and the rows under /m/1 are kept because that folder itself is absent.
  sql.dir(2, "INSERT INTO image_files (image_id, original_path) VALUES (1, '" +
                 (files_.path() / "gone.png").string() + "')");
  EXPECT_EQ(ok("POST", "/api/library/clean-missing"),
            json({{"message", "Removed 1 missing file references"}, {"removed", 1}}));
  EXPECT_EQ(sql.dir_int(2, "SELECT COUNT(*) FROM image_files"), 1);
}

// A second library whose folder and picture ids repeat the primary library's: tagging,
// age detection and a folder's queue clean-up each reach the library they name.
TEST_F(LibraryRoutes, TagAndAgeQueueingKeepToTheNamedLibrary) {
  test::TempDir second_root;
  auto opened = db::create_library(second_root.path(), "Second");
  ASSERT_TRUE(opened) << opened.error().message;
  const std::shared_ptr<db::Library> second = *opened;
  const std::string uuid = server_.state().libraries.register_library(second);
  test::LibrarySql other{*second};
  sql.main("INSERT INTO watch_directories (id, path) VALUES (1, '/m/1')");
  add_images(1, {"pg", "pg"});
  other.main("INSERT INTO watch_directories (id, path) VALUES (1, '/o/1')");
  // Three images here against two in the primary library, so the counts below show which library a
  // request reached.
  for (const std::string id : {"1", "2", "3"}) {
    other.dir(1, "INSERT INTO images (id, filename, file_hash) VALUES (" + id + ", 'o" + id +
                     "', 'o" + id + "');INSERT INTO image_files (image_id, original_path) VALUES (" +
                     id + ", '/o/1/" + id + "')");
  }
  // Maps each directory id of one library to its pending tag tasks, as the directories route
  // reports them; {"1": 3} means three waiting for directory 1.
  const auto pending_of = [&](const std::string& library_id) {
    const json listed = ok("GET", "/api/directories");
    json counts = json::object();
    for (const json& d : listed["directories"]) {
      if (d["library_id"] == library_id) counts[d["id"].dump()] = d["pending_tag_tasks"];
    }
    return counts;
  };

  EXPECT_EQ(ok("POST", "/api/library/tag-untagged?directory_id=1&library_id=" + uuid),
            json({{"queued", 3}}));
  // Work for the second library is queued in the primary library's main database, and only the
  // library_id in the payload tells it apart.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM task_queue WHERE payload = "
                         "'{\"directory_id\":1,\"image_id\":3,\"library_id\":\"" + uuid + "\"}'"),
            1);
  // The same ids in the primary library are other pictures, queued apart.
  EXPECT_EQ(ok("POST", "/api/library/tag-untagged?directory_id=1&library_id=primary"),
            json({{"queued", 2}}));
  // A task naming the primary library by name counts as its own.
  task(50, "tag", "pending", "'{\"image_id\": 9, \"directory_id\": 1, \"library_id\": \"primary\"}'");
  task(51, "tag", "processing", "'{\"image_id\": 8, \"directory_id\": 1}'");
  // The two images just queued plus task 50 make 3; task 51 is processing and is not counted.
  EXPECT_EQ(pending_of(library().uuid), json({{"1", 3}}));
  EXPECT_EQ(pending_of(uuid), json({{"1", 3}}));

  EXPECT_EQ(ok("DELETE", "/api/library/queue/pending/directory/1?library_id=" + uuid),
            json({{"cleared", 3}}));
  // Both libraries have a directory 1, so clearing by directory id alone would have emptied the
  // primary library's queue too.
  EXPECT_EQ(pending_of(uuid), json({{"1", 0}}));
  EXPECT_EQ(pending_of(library().uuid), json({{"1", 3}}));
  // The primary library's uuid names it as "primary" does.
  EXPECT_EQ(ok("DELETE", "/api/library/queue/pending/directory/1?library_id=" + library().uuid),
            json({{"cleared", 3}}));
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM task_queue"), 1);  // the processing one

  EXPECT_EQ(ok("POST", "/api/library/detect-ages?library_id=" + uuid), json({{"queued", 3}}));
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM task_queue WHERE task_type = 'age_detect' AND "
                         "json_extract(payload, '$.library_id') = '" + uuid + "'"),
            3);
  // Without a library_id the primary library is meant, hence 2.
  EXPECT_EQ(ok("POST", "/api/library/detect-ages"), json({{"queued", 2}}));

  for (const auto& [method, target] :
       {std::pair{"POST", "/api/library/tag-untagged?library_id=gone"},
        {"POST", "/api/library/detect-ages?library_id=gone"},
        {"DELETE", "/api/library/queue/pending/directory/1?library_id=gone"}}) {
    const auto r = call(method, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.json(), json({{"detail", "Library 'gone' not found or not mounted"}})) << target;
  }
  // A repeated library_id is refused, so neither of the two values is picked silently.
  EXPECT_EQ(call("POST", "/api/library/tag-untagged?library_id=a&library_id=b").status, 400);
  // The server outlives the locals of this test, so the second library has to leave its registry
  // before the temporary folder beneath it goes away.
  server_.state().libraries.unmount_library(uuid);
}

TEST_F(LibraryRoutes, ImportFileOnlyInsideTheWatchedFolder) {
  const fs::path watched = files_.path() / "watched";
  const fs::path outside = files_.path() / "outside";
  fs::create_directories(watched);
  fs::create_directories(outside);
  test::write_solid_image(watched / "a.png", 20, 20, {1, 2, 3});
  test::write_solid_image(outside / "b.png", 20, 20, {4, 5, 6});
  fs::create_symlink(outside / "b.png", watched / "link.png");
  sql.main("INSERT INTO watch_directories (id, path) VALUES (3, '" + watched.string() + "')");

  // The id is parsed as JSON, so "3" is sent as a number and "null" as a real null.
  const auto body = [](const fs::path& p, const std::string& id) {
    return json({{"file_path", p.string()}, {"watch_directory_id", json::parse(id)}}).dump();
  };
  const json imported = ok("POST", "/api/library/import-file", body(watched / "a.png", "3"));
  EXPECT_EQ(imported["status"], "imported");
  EXPECT_EQ(imported["directory_id"], 3);
  EXPECT_EQ(imported["message"], nullptr);
  // Importing the same path again is no error: the answer is a 200 that names the image already
  // stored.
  const json again = ok("POST", "/api/library/import-file", body(watched / "a.png", "3"));
  EXPECT_EQ(again["status"], "duplicate");
  EXPECT_EQ(again["message"], "Path already imported");
  EXPECT_EQ(again["image_id"], imported["image_id"]);
  // A folder passes the location check but is not imported, and this too is a 200 with a message.
  EXPECT_EQ(ok("POST", "/api/library/import-file", body(watched, "3"))["message"], "Not a file");

  struct Refusal {
    std::string body;
    std::string detail;
  };
  // Links and ".." are resolved before the location is judged, so a path that merely begins with
  // the watched folder is not enough. An unknown directory id gets the same answer as a file
  // outside, and a null id the same as an absent one.
  for (const Refusal& r : std::vector<Refusal>{
           {body(outside / "b.png", "3"), "File is outside the watched directory"},
           {body(watched / "link.png", "3"), "File is outside the watched directory"},
           {body(watched / ".." / "outside" / "b.png", "3"),
            "File is outside the watched directory"},
           {body(watched / "a.png", "77"), "File is outside the watched directory"},
           {body(watched / "a.png", "null"), "watch_directory_id required"},
           {json({{"file_path", "x"}}).dump(), "watch_directory_id required"}}) {
    auto answer = call("POST", "/api/library/import-file", r.body);
    EXPECT_EQ(answer.status, 400) << r.body;
    EXPECT_EQ(answer.json(), json({{"detail", r.detail}})) << r.body;
  }
  EXPECT_FALSE(fs::exists(library().directory_dbs.directories_dir() / "77.db"));
}

TEST_F(LibraryRoutes, FileMissingForgetsOnlyFilesThatAreGone) {
  const fs::path present = files_.write("here.png", "x");
  // The folders are gone from a drive that is there, so their files may be forgotten.
  sql.main("INSERT INTO watch_directories (id, path) VALUES (1, '/m/1'), (2, '/m/2')");
  add_images(1, {"pg", "pg"});
  add_images(2, {"pg"});
  // Image 2 now has three locations: /m/1/2, the file that exists, and /m/1/2b.
  sql.dir(1, "INSERT INTO image_files (image_id, original_path) VALUES (2, '" + present.string() +
                 "'), (2, '/m/1/2b')");
  // A thumbnail is named by a hash of the importer's form.
  sql.dir(1, "UPDATE images SET file_hash = '00000000000000a1' WHERE id = 1");
  files_.write("thumb", "t");
  fs::create_directories(library().thumbnails_dir());
  fs::copy_file(files_.path() / "thumb", library().thumbnails_dir() / "00000000000000a1.webp");
  // The extra field x goes along in every report and must be ignored.
  const auto report = [&](const std::string& path) {
    return ok("POST", "/api/library/file-missing", json({{"file_path", path}, {"x", 1}}).dump());
  };

  // The disk is checked first: a report about a file that is still there changes no row.
  EXPECT_EQ(report(present.string()),
            json({{"marked_missing", false}, {"message", "File still exists"}}));
  EXPECT_EQ(sql.dir_int(1, "SELECT COUNT(*) FROM image_files WHERE image_id = 2"), 3);
  // One of several locations: only that location goes.
  EXPECT_EQ(report("/m/1/2"), json({{"marked_missing", true}}));
  EXPECT_EQ(sql.dir_int(1, "SELECT COUNT(*) FROM images WHERE id = 2"), 1);
  // The last location: the image and its thumbnail go too.
  EXPECT_EQ(report("/m/1/1"), json({{"marked_missing", true}}));
  EXPECT_EQ(sql.dir_int(1, "SELECT COUNT(*) FROM images WHERE id = 1"), 0);
  EXPECT_FALSE(fs::exists(library().thumbnails_dir() / "00000000000000a1.webp"));

  const json not_found = {{"marked_missing", false},
                          {"message", "File not found in any directory"}};
  // The row went with the first report, so repeating it finds nothing.
  EXPECT_EQ(report("/m/1/1"), not_found);
  // /m/1/2b is still recorded, but paths are matched exactly: another case does not match, and
  // neither does the same text with a zero byte after it, which the length of 8 keeps in the
  // string.
  EXPECT_EQ(report("/M/1/2b"), not_found);
  EXPECT_EQ(report(std::string("/m/1/2b\0", 8)), not_found);
  // The report names no directory, so the route has to find the path in the second folder's
  // database by itself.
  EXPECT_EQ(report("/m/2/1"), json({{"marked_missing", true}}));
}

}  // namespace
}  // namespace varnica::routes::primary_library
