// The library-wide statistics and maintenance jobs, and the ComfyUI node listing, through the
// real server on a library whose folders keep their own databases and on the same library
// migrated into the main database: the same pictures are counted, queued and repaired, a
// picture two main folders share once, and no folder database appears again.
#include "routes/primary_library/both_stores_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::primary_library {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Store;

class LibraryJobs : public test::BothStoresLibrary {};

TEST_P(LibraryJobs, StatisticsAndQueuedTasksReachEveryPictureOnce) {
  // The shared s.png is one picture in the main database, two in the folders' own.
  const std::int64_t pictures = in_main() ? 4 : 5;
  const json stats = get("/api/library/stats");
  EXPECT_EQ(stats["total_images"], pictures);
  EXPECT_EQ(stats["favorites"], 1);
  EXPECT_EQ(stats["missing_files"], 0);
  EXPECT_EQ(stats["watch_directories"], 2);
  EXPECT_EQ(stats["total_tags"], 1);
  EXPECT_EQ(stats["by_rating"].value("x", 0), 1) << stats.dump();
  std::int64_t rated = 0;
  for (const auto& [rating, n] : stats["by_rating"].items()) rated += n.get<std::int64_t>();
  EXPECT_EQ(rated, pictures);
  EXPECT_EQ(get("/api/library/untagged")["untagged_count"], pictures - 1);

  EXPECT_EQ(call("POST", "/api/library/tag-untagged")["queued"], pictures - 1);
  EXPECT_EQ(call("POST", "/api/library/tag-untagged")["queued"], 0);
  // A task names the picture by its folder's address.
  const std::string c_task =
      json({{"directory_id", 2}, {"image_id", picture(2, "c.png")}, {"library_id", library().uuid}})
          .dump();
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM task_queue WHERE task_type = 'tag' AND payload = '" +
                     c_task + "'"),
            1);
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM task_queue WHERE task_type = 'tag' AND "
                     "json_extract(payload, '$.image_id') = " +
                     std::to_string(picture(1, "a.png")) +
                     " AND json_extract(payload, '$.directory_id') = 1"),
            0);  // tagged already
  EXPECT_EQ(call("POST", "/api/library/detect-ages")["queued"], pictures);
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM task_queue WHERE task_type = 'age_detect' AND "
                     "json_extract(payload, '$.image_id') = " +
                     std::to_string(picture(2, "s.png")) +
                     " AND json_extract(payload, '$.directory_id') = 2"),
            in_main() ? 0 : 1);  // in the main database the picture was queued with folder 1

  // The node listing samples the folder's files in either store.
  EXPECT_EQ(get("/api/directories/1/comfyui-nodes")["samples_scanned"], 3);
  expect_no_own_database();
}

// s.png, which both folders hold, is one picture in the main database: whichever folder a
// producer names it by, it gets one tag task and one age task there, one per folder's copy in
// the folders' own databases. Tasks queued twice before (the primary library named three
// ways, the picture by either folder) are removed by "Remove duplicates".
TEST_P(LibraryJobs, APictureTwoMainFoldersShareIsQueuedOnceByEveryProducer) {
  const std::int64_t s1 = picture(1, "s.png"), s2 = picture(2, "s.png");
  // The tasks of s.png by either folder's address (ids repeat between folder databases).
  const auto tasks_of_s = [&](const std::string& type) {
    return main_int("SELECT COUNT(*) FROM task_queue WHERE task_type = '" + type +
                    "' AND (json_extract(payload, '$.directory_id'), json_extract(payload, "
                    "'$.image_id')) IN (VALUES (1, " + std::to_string(s1) + "), (2, " +
                    std::to_string(s2) + "))");
  };
  const std::int64_t copies = in_main() ? 1 : 2;
  EXPECT_EQ(call("POST", "/api/library/tag-untagged?directory_id=2")["queued"], 2);
  EXPECT_EQ(call("POST", "/api/library/tag-untagged?directory_id=1")["queued"], copies);
  const json s_of_folder_1 = {{"items", {{{"directory_id", 1}, {"image_id", s1}}}}};
  EXPECT_EQ(call("POST", "/api/images/batch/retag", 200, s_of_folder_1.dump())["queued"], 0);
  EXPECT_EQ(tasks_of_s("tag"), copies);

  EXPECT_EQ(call("POST", "/api/images/batch/age-detect", 200, s_of_folder_1.dump())["queued"], 1);
  EXPECT_EQ(call("POST", "/api/library/detect-ages")["queued"], in_main() ? 3 : 4);
  EXPECT_EQ(tasks_of_s("age_detect"), copies);

  main_sql(
      "INSERT INTO task_queue (task_type, payload) VALUES ('tag', '{\"directory_id\":1,"
      "\"image_id\":" +
      std::to_string(s1) +
      "}'), ('age_detect', '{\"directory_id\":2,"
      "\"image_id\":" +
      std::to_string(s2) + ",\"library_id\":\"primary\"}')");
  EXPECT_EQ(call("POST", "/api/library/clear-duplicate-tasks"), json({{"duplicates_removed", 2}}));
  EXPECT_EQ(tasks_of_s("tag"), copies);
  EXPECT_EQ(tasks_of_s("age_detect"), copies);
  expect_no_own_database();
}

TEST_P(LibraryJobs, ThumbnailsAndCleanUpKeepWhatAnotherFolderStillUses) {
  for (const char* name : {"a.png", "b.png", "s.png"}) fs::remove(thumbnail(1, name));
  fs::remove(thumbnail(2, "c.png"));
  EXPECT_EQ(call("POST", "/api/library/regenerate-thumbnails?directory_id=2"),
            json({{"failed", 0}, {"missing", 2}, {"regenerated", 2}}));
  EXPECT_EQ(call("POST", "/api/library/regenerate-thumbnails"),
            json({{"failed", 0}, {"missing", 2}, {"regenerated", 2}}));
  EXPECT_EQ(call("POST", "/api/library/regenerate-thumbnails?directory_id=7"),
            json({{"failed", 0}, {"missing", 0}, {"regenerated", 0}}));
  for (const char* name : {"a.png", "b.png", "s.png"}) EXPECT_TRUE(fs::exists(thumbnail(1, name)));

  // a.png is gone; s.png is gone from folder 1 only, and folder 2's copy still shows its
  // thumbnail.
  const fs::path thumb_a = thumbnail(1, "a.png");
  const fs::path thumb_s = thumbnail(2, "s.png");
  fs::remove(folder(1) / "a.png");
  fs::remove(folder(1) / "s.png");
  EXPECT_EQ(call("POST", "/api/library/clean-missing"),
            json({{"message", "Removed 2 missing file references"}, {"removed", 2}}));
  EXPECT_FALSE(fs::exists(thumb_a));
  EXPECT_TRUE(fs::exists(thumb_s));
  EXPECT_EQ(get("/api/library/stats")["total_images"], 3);
  EXPECT_EQ(
      store_int(2, "SELECT COUNT(*) FROM images WHERE id = " + std::to_string(picture(2, "s.png"))),
      1);
  EXPECT_EQ(call("POST", "/api/library/clean-missing")["removed"], 0);
  expect_no_own_database();
}

INSTANTIATE_TEST_SUITE_P(Stores, LibraryJobs, ::testing::Values(Store::Own, Store::Main),
                         test::store_name);

}  // namespace
}  // namespace varnica::routes::primary_library
