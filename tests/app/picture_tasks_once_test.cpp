// The real program queues one tag task and one age task per new picture of an auto-tag,
// auto-age folder, whichever of its routes and workers asks for them; tasks queued twice for a
// picture before every producer named the primary library alike are folded at the next start,
// and "Remove duplicates" removes them while it runs.
#include "platform/process.hpp"
#include "support/image_fixture.hpp"
#include "support/program_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <map>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PictureTasksOnce : public ::testing::Test, protected test::ProgramSession {
 protected:
  void TearDown() override {
    if (program && program->running()) {
      program->send_signal(SIGKILL);
      program->wait();
    }
  }
  // Every task of the type, whatever its status, counted per image id.
  std::map<std::int64_t, int> tasks_per_image(const std::string& type) {
    std::map<std::int64_t, int> out;
    const json page = get("/api/library/queue/tasks?limit=200&task_type=" + type);
    for (const json& task : page["tasks"]) ++out[task["payload"].value("image_id", -1)];
    return out;
  }
  // Runs statements with the sqlite3 program on the main database (the program may hold it).
  void main_sql(const std::string& statements) {
    platform::ProcessOptions o;
    o.stdout_mode = platform::OutputMode::Capture;
    auto r = platform::run_process(
        "sqlite3", {"-cmd", ".timeout 10000", (data.path() / "library.db").string(), statements},
        o);
    EXPECT_TRUE(r && r->succeeded()) << statements;
  }
  // Pending tag tasks for image `image_id` of folder 1 naming the primary library each way the
  // program used to: by its uuid (with the guardian's keys), not at all, and as "primary".
  void queue_old_duplicates(std::int64_t image_id, const std::string& uuid) {
    const std::string id = std::to_string(image_id);
    main_sql("INSERT INTO task_queue (task_type, payload, status) VALUES "
             "('tag', '{\"directory_id\":1,\"directory_path\":\"/p\",\"image_id\":" + id +
             ",\"image_path\":\"/p/a.png\",\"library_id\":\"" + uuid + "\"}', 'pending'), "
             "('tag', '{\"directory_id\":1,\"image_id\":" + id + "}', 'pending'), "
             "('tag', '{\"directory_id\": 1, \"image_id\": " + id +
             ", \"library_id\": \"primary\"}', 'pending')");
  }

  test::TempDir pictures;
  test::TempDir work;
};

TEST_F(PictureTasksOnce, EveryProducerQueuesOneTaskPerNewPicture) {
  env.emplace_back("VARNICA_TASK_QUEUE_WORKERS", "1");
  start();
  const json added = post("/api/directories", {{"path", pictures.path().string()},
                                               {"auto_tag", true},
                                               {"auto_age_detect", true}});
  const std::int64_t folder = added.value("id", std::int64_t{0});
  wait_until("the empty folder is scanned", [&] { return queue_idle(); });

  // Paused, the watcher still imports; the tasks it and the routes queue wait.
  post("/api/library/queue/pause", json::object());
  for (int i = 0; i < 3; ++i) {
    const fs::path made = work.path() / ("p" + std::to_string(i) + ".png");
    test::write_solid_image(made, 40, 30, {60.0 * i, 20, 200});
    fs::rename(made, pictures.path() / made.filename());
  }
  std::vector<std::int64_t> ids;
  wait_until("the watcher imports the pictures", [&] {
    ids.clear();
    const json listed = get("/api/images?per_page=10");
    for (const json& image : listed["images"]) ids.push_back(image["id"]);
    return ids.size() == 3;
  });
  json items = json::array();
  for (const std::int64_t id : ids) {
    items.push_back({{"library_id", "primary"}, {"directory_id", folder}, {"image_id", id}});
  }
  for (int round = 0; round < 2; ++round) {
    post("/api/library/tag-untagged", json::object());
    post("/api/library/tag-untagged?directory_id=" + std::to_string(folder), json::object());
    post("/api/library/detect-ages", json::object());
    post("/api/images/batch/retag", {{"image_ids", ids}});
    post("/api/images/batch/retag", {{"items", items}});
    post("/api/images/batch/age-detect", {{"items", items}});
  }
  // The import completion, which queues the folder's age detection, runs first once resumed;
  // with one worker no age task has finished before it queues.
  post("/api/library/queue/resume", json::object());
  wait_until("the queue settles", [&] { return queue_idle(); });

  std::map<std::int64_t, int> once;
  for (const std::int64_t id : ids) once[id] = 1;
  EXPECT_EQ(tasks_per_image("tag"), once);
  EXPECT_EQ(tasks_per_image("age_detect"), once);
  const json age = get("/api/library/queue/tasks?task_type=age_detect&limit=1")["tasks"][0];
  const std::string uuid = age["payload"].value("library_id", "");
  ASSERT_FALSE(uuid.empty()) << age.dump();

  // Duplicates stored before: folded by the next start (its queue starts once it listens).
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait(), 0);
  queue_old_duplicates(901, uuid);
  start();
  wait_until("the start folds the repeats", [&] { return tasks_per_image("tag")[901] == 1; });

  // And removed by "Remove duplicates" while the program runs.
  post("/api/library/queue/pause", json::object());
  queue_old_duplicates(902, uuid);
  EXPECT_EQ(post("/api/library/clear-duplicate-tasks", json::object()),
            json({{"duplicates_removed", 2}}));
  EXPECT_EQ(tasks_per_image("tag")[902], 1);

  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

}  // namespace
}  // namespace varnica
