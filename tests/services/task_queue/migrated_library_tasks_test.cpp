// The tag counts and the guardians over a library moved into the main database by the real
// migration: through the copy, while the folders still keep their own databases beside the
// copies, and after the sources are deleted.
#include "app/startup_worker.hpp"
#include "routes/images/imported_library_fixture.hpp"
#include "services/tags/catalog.hpp"
#include "services/task_queue/addon_stub.hpp"
#include "services/task_queue/guardians.hpp"
#include "services/task_queue/tag_task.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace varnica::services::task_queue {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class MigratedLibraryTasks : public test::ImportedLibraryTest {
 protected:
  void SetUp() override {
    const fs::path one = add_directory(1), two = add_directory(2);
    int shade = 0;
    for (const auto& [dir, name] : std::vector<std::pair<std::int64_t, std::string>>{
             {1, "a.png"}, {1, "b.png"}, {2, "c.png"}}) {
      const fs::path file = (dir == 1 ? one : two) / name;
      // The middle channel becomes 60, 120 and 180 in turn, so no two files have the same content.
      test::write_solid_image(file, 40, 30, {0, 60.0 * ++shade, 0});
      ids_[name] = import(dir, file);
    }
  }

  // Copies every folder into the main database and leaves the sources in place.
  void copy_into_main() {
    // A 200 only says that the copy has started; it goes on in the background, hence the polling
    // below.
    ASSERT_EQ(server_.client().post("/api/settings/migration/start", R"({"mode":"full"})").status,
              200);
    json status;
    // Up to 1000 polls with 10 ms between them, so about ten seconds. The condition itself fetches
    // the status, so the last answer is the one asserted on, and a copy still running by then
    // fails the test.
    for (int i = 0;
         i < 1000 && (status = get("/api/settings/migration/status"))["status"] == "running"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(status["status"], "completed") << status.dump();
  }
  void delete_sources() {
    auto deleted =
        server_.client().post("/api/settings/migration/delete-source", R"({"mode":"all"})");
    ASSERT_EQ(deleted.json()["success"], true) << deleted.body;
  }

  std::map<std::string, std::int64_t> ids_;  // in the folders' own databases
};

TEST_F(MigratedLibraryTasks, TagCountsStayTheSameThroughTheMigration) {
  // The expression (id = 1) yields 1 for folder 1 and 0 for folder 2, so only folder 1 is visible
  // on the LAN. Tags live in the main database, and the links in the folder databases refer to
  // these ids.
  main_sql(
      "INSERT INTO tags (id, name) VALUES (10, 'cat'), (11, 'dog');"
      "UPDATE watch_directories SET lan_visible = (id = 1);");
  dir_sql(1, "INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (" +
                 std::to_string(ids_["a.png"]) + ", 10, 0), (" + std::to_string(ids_["b.png"]) +
                 ", 11, 1)");
  dir_sql(2, "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(ids_["c.png"]) +
                 ", 10)");
  // The stored counts, recounted, and the counts a LAN viewer (who sees folder 1 only) is shown.
  const auto counts = [&] {
    // post_count is a stored column, so it has to be recounted at each stage before it is read;
    // otherwise the later comparisons would see the old numbers.
    EXPECT_TRUE(refresh_tag_post_counts(library(), {10, 11}));
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
    auto listed = tags::list_tags(server_.state().libraries, Viewer::of("192.168.1.20", false), {});
    EXPECT_TRUE(listed) << listed.error().message();
    for (const json& tag : (*listed)["tags"]) {
      const std::string name = tag["name"];
      out[name] = {main_int("SELECT post_count FROM tags WHERE name = '" + name + "'"),
                   tag["post_count"]};
    }
    return out;
  };
  // The cat tag is on a.png and c.png, so 2 are stored but the LAN viewer is shown 1, as c.png is
  // in the hidden folder. The dog tag is on b.png alone, so both numbers are 1.
  const auto before = counts();
  EXPECT_EQ(before, (std::map<std::string, std::pair<std::int64_t, std::int64_t>>{
                        {"cat", {2, 1}}, {"dog", {1, 1}}}));

  copy_into_main();
  // Each link now exists twice, in the main database and in its folder's. Counting both would turn
  // cat into 4 and dog into 2.
  ASSERT_EQ(main_int("SELECT COUNT(*) FROM image_tags"),
            3);  // the copies' links, beside the sources'
  EXPECT_EQ(counts(), before);
  delete_sources();
  // With no folder database left, the next counts can come from the main database alone.
  ASSERT_TRUE(fs::is_empty(library().directory_dbs.directories_dir()));
  EXPECT_EQ(counts(), before);
}

TEST_F(MigratedLibraryTasks, GuardiansQueueTheMigratedFoldersPicturesAndTheirTasksRun) {
  main_sql(
      "UPDATE watch_directories SET auto_age_detect = 1; INSERT INTO tags (id, name) VALUES (10, "
      "'cat');");
  // Tagging a.png before the migration checks that its link is carried over: the tag guardian must
  // then skip it and queue just b.png and c.png, while age detection queues all three.
  dir_sql(1, "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(ids_["a.png"]) +
                 ", 10)");
  migrate_and_delete_sources();
  const auto context = app::task_queue_context(server_.shared_state());

  EXPECT_EQ(*tag_guardian_sweep(*context), 2u);
  ASSERT_TRUE(age_guardian_sweep(*context));
  // Each task names the main database's picture with its folder and that folder's file.
  std::map<std::string, std::map<std::string, json>> payloads;  // type, file name
  for (const std::string type : {"tag", "age_detect"}) {
    const int n = static_cast<int>(
        main_int("SELECT COUNT(*) FROM task_queue WHERE task_type = '" + type + "'"));
    for (int i = 0; i < n; ++i) {
      // Payloads are fetched one at a time by offset; ordering by id keeps the offsets steady so
      // that no task is read twice or missed.
      const json p =
          json::parse(main_text("SELECT payload FROM task_queue WHERE task_type = '" + type +
                                "' ORDER BY id LIMIT 1 OFFSET " + std::to_string(i)));
      payloads[type][fs::path(p["image_path"].get<std::string>()).filename()] = p;
    }
  }
  ASSERT_EQ(payloads["tag"].size(), 2u);
  ASSERT_EQ(payloads["age_detect"].size(), 3u);
  for (const auto& [type, by_file] : payloads) {
    for (const auto& [file, p] : by_file) {
      SCOPED_TRACE(type + " " + file);
      EXPECT_EQ(p["directory_id"], file == "c.png" ? 2 : 1);
      // One row has to match the image id, the folder and the path together, so a task that mixes
      // one picture's id with another's file gives 0.
      EXPECT_EQ(
          main_int("SELECT COUNT(*) FROM image_files WHERE image_id = " + p["image_id"].dump() +
                   " AND watch_directory_id = " + p["directory_id"].dump() +
                   " AND original_path = '" + p["image_path"].get<std::string>() + "'"),
          1);
    }
  }
  EXPECT_EQ(payloads["tag"].count("a.png"), 0u);

  // Stands in for the tagger: whatever the request, it answers with the single tag "fern", and it
  // records what it was sent.
  test::FakeUpstream tagger([](const test::RecordedRequest&) {
    return test::FakeUpstream::response(200, R"({"tags":[{"name":"fern","confidence":0.9}]})");
  });
  ASSERT_TRUE(run_tag_task(library(), payloads["tag"]["c.png"], test::addon_at(tagger.base_url())));
  // The tagger must receive the path of the file in the watched folder, exactly as queued.
  EXPECT_EQ(json::parse(tagger.requests().at(0).body)["file_path"],
            payloads["tag"]["c.png"]["image_path"]);
  // Searching by the new tag shows that the task linked it to the migrated picture, with its count
  // updated, and the check below that no folder database was created again along the way.
  const json fern = get("/api/images?tags=fern");
  ASSERT_EQ(fern["total"], 1);
  EXPECT_EQ(fern["images"][0]["original_filename"], "c.png");
  EXPECT_EQ(main_int("SELECT post_count FROM tags WHERE name = 'fern'"), 1);
  EXPECT_TRUE(fs::is_empty(library().directory_dbs.directories_dir()));
  EXPECT_EQ(*tag_guardian_sweep(*context), 0u);  // the tagged picture, and one still waiting
}

}  // namespace
}  // namespace varnica::services::task_queue
