// The tag and age tasks against loopback servers standing in for the add-ons, over real
// SQLite files and real files on disk; tag persistence and the guardians' sweeps and loops.
#include "services/task_queue/addon_stub.hpp"
#include "services/task_queue/age_task.hpp"
#include "services/task_queue/guardians.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "services/task_queue/tag_task.hpp"
#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/sqlite_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace varnica::services::task_queue {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test::addon_at;

// Runs the tag and age tasks on hand-made rows. Tags and watched folders live in the main
// database, while images, files and tag links live in each folder's own, so the helpers come in
// pairs: dir_ for a folder's database and main_ for the main one.
class TaggingTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper and not the test that called it.
  void dir_sql(std::int64_t directory_id, const std::string& sql) {
    auto pool = f.primary->directory_dbs.create_directory_pool(directory_id);
    ASSERT_TRUE(pool);
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(sql)) << sql;
  }
  std::int64_t dir_int(std::int64_t directory_id, const std::string& sql) {
    auto pool = f.primary->directory_dbs.create_directory_pool(directory_id);
    auto conn = (*pool)->get();
    return test::query_int(conn->get(), sql);
  }
  // The connection is a temporary that lives until the whole expression ends, so its raw handle
  // stays valid during the query.
  std::int64_t main_int(const std::string& sql) { return test::query_int(f.main_connection().get(), sql); }
  // An image with one file row; the file is written unless `on_disk` is false.
  std::string add_image(std::int64_t directory_id, std::int64_t image_id, const std::string& name,
                        const std::string& file_cols = "", const std::string& file_vals = "", bool on_disk = true) {
    // The path goes into the row whether or not the file is written, so a test can record a file
    // that is missing from disk.
    const std::string path = (files / name).string();
    if (on_disk) files.write(name, "pixels");
    // Pictures are found through their folder's record.
    EXPECT_TRUE(f.main_connection()->exec("INSERT OR IGNORE INTO watch_directories (id, path) VALUES (" +
                                          std::to_string(directory_id) + ", '/d" + std::to_string(directory_id) +
                                          "')"));
    // The extra columns and values are pasted into the statement as they are. Each must begin with
    // a comma and the two must match in number, as ", file_status" does with ", 'drive_offline'".
    // Names must not contain a single quote. The hash is made from the id, so image 5 gets h5.
    dir_sql(directory_id, "INSERT INTO images (id, filename, file_hash) VALUES (" + std::to_string(image_id) + ", '" +
                              name + "', 'h" + std::to_string(image_id) + "'); INSERT INTO image_files (image_id, original_path" + file_cols +
                              ") VALUES (" + std::to_string(image_id) + ", '" + path + "'" + file_vals + ");");
    return path;
  }
  // Reads the stored count in the main database, which sums up the links of all folders.
  std::int64_t post_count(const std::string& name) {
    return main_int("SELECT post_count FROM tags WHERE name = '" + name + "'");
  }
  // Watched folders 1 to n, each keeping its own database.
  void watch_folders(int n) {
    // The tests use the ids 1 to n directly, so call this before any other folder is added to the
    // fresh library.
    for (int i = 1; i <= n; ++i) f.add_directory((files / ("d" + std::to_string(i))).string());
  }

  test::QueueFixture f;
  test::TempDir files;
};

// Names are trimmed and inner spaces become underscores, so three of the five entries are the same
// tag, long_hair, with confidences 0.4, 0.6 and 0.6. The second replaces the first because it is
// stronger, and the third is dropped because it is only equal. Both ends of the range, 0 and 1,
// are accepted, and a null or absent category becomes general.
TEST(TagPredictions, ValidatesMergesAndOrders) {
  auto merged = parse_tag_predictions(json::parse(R"([
      {"name": " long hair ", "confidence": 0.4, "category": null},
      {"name": "blue", "confidence": 1, "category": "artist"},
      {"name": "long_hair", "confidence": 0.6},
      {"name": "zero", "confidence": 0},
      {"name": "long hair", "confidence": 0.6, "category": "meta"}])"));
  ASSERT_TRUE(merged) << merged.error().message();
  ASSERT_EQ(merged->size(), 3u);
  EXPECT_EQ((*merged)[0].name, "blue");
  EXPECT_EQ((*merged)[0].category, "artist");
  EXPECT_EQ((*merged)[1].name, "long_hair");
  EXPECT_EQ((*merged)[1].confidence, 0.6);
  EXPECT_EQ((*merged)[1].category, "general");  // the earlier of two equal confidences stays
  EXPECT_EQ((*merged)[2].name, "zero");
  EXPECT_TRUE(parse_tag_predictions(json::array())->empty());

  // One bad entry refuses the whole answer. Messages carry the cleaned name, so "a b" is reported
  // as a_b. A confidence written as a string counts as invalid, categories must match in case, and
  // a name of blanks only is no name.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"([{"name": "a", "confidence": 1.0001}])", "Auto Tagger returned invalid confidence for tag 'a'"},
      {R"([{"name": "a b", "confidence": -0.1}])", "Auto Tagger returned invalid confidence for tag 'a_b'"},
      {R"([{"name": "a", "confidence": "0.5"}])", "Auto Tagger returned invalid confidence for tag 'a'"},
      {R"([{"name": "a"}])", "Auto Tagger returned invalid confidence for tag 'a'"},
      {R"([{"name": "a", "confidence": 0.5, "category": "General"}])",
       "Auto Tagger returned invalid category 'General' for tag 'a'"},
      {R"([{"name": "   ", "confidence": 0.5}])", "Auto Tagger returned a tag without a name"},
      {R"([{"confidence": 0.5}])", "Auto Tagger returned a tag without a name"},
      {R"(["a"])", "Auto Tagger returned a tag without a name"},
  };
  for (const auto& [tags, message] : refused) {
    SCOPED_TRACE(tags);
    auto r = parse_tag_predictions(json::parse(tags));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST_F(TaggingTest, TagTaskStoresAutomaticTagsAndKeepsManualOnes) {
  json answer = {{"tags", json::parse(R"([{"name": "manual_one", "confidence": 0.9},
      {"name": "blue sky", "confidence": 0.5, "category": "character"},
      {"name": "blue_sky", "confidence": 0.7}])")},
                 {"rating", "general"}};
  // The server reads the answer by reference, so assigning to it later changes the next reply.
  test::FakeUpstream tagger([&](const test::RecordedRequest&) { return test::FakeUpstream::response(200, answer.dump()); });
  watch_folders(2);
  ASSERT_TRUE(f.main_connection()->exec("INSERT INTO tags (id, name, category) VALUES (1, 'manual_one', 'meta'), (2, 'old', 'general');"));
  const std::string path = add_image(1, 5, "a.png");
  // Image 5 starts with a manual link to manual_one and an automatic link to old; the task may
  // replace only the second.
  dir_sql(1, "INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (5, 1, 0.25, 1), (5, 2, 0.5, 0);");
  add_image(2, 9, "other.png");
  // A second folder also uses manual_one, so the right count for that tag can only come from
  // looking at both databases.
  dir_sql(2, "INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (9, 1, 1);");

  test::LogCapture log;
  const json payload = {{"image_id", 5}, {"directory_id", 1}};
  ASSERT_TRUE(run_tag_task(*f.primary, payload, addon_at(tagger.base_url())));
  const auto requests = tagger.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/predict");
  // Compares the whole body, so an extra or missing field would fail the test.
  EXPECT_EQ(json::parse(requests[0].body), (json{{"file_path", path}, {"image_id", 5}}));
  // The log counts the entries in the answer. Merging leaves two tags, manual_one and blue_sky,
  // since "blue sky" and "blue_sky" are the same name.
  EXPECT_TRUE(log.contains("[TaskQueue] Tagged directory #1 image #5 with 3 automatic tags"));

  // The manual link keeps its confidence; the predicted duplicate merged into the stronger one.
  EXPECT_EQ(dir_int(1, "SELECT COUNT(*) FROM image_tags WHERE image_id = 5 AND tag_id = 1 AND is_manual = 1 AND confidence = 0.25"), 1);
  EXPECT_EQ(dir_int(1, "SELECT COUNT(*) FROM image_tags it WHERE is_manual = 0 AND confidence = 0.7"), 1);
  EXPECT_EQ(dir_int(1, "SELECT COUNT(*) FROM image_tags WHERE tag_id = 2"), 0);
  // The category comes with the stronger entry, which names none and so becomes general; the
  // weaker entry's character is dropped. An existing tag keeps its own category, as manual_one
  // shows on the next line.
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM tags WHERE name = 'blue_sky' AND category = 'general'"), 1);
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM tags WHERE name = 'manual_one' AND category = 'meta'"), 1);
  // Two links: image 5 in folder 1 and image 9 in folder 2.
  EXPECT_EQ(post_count("manual_one"), 2);
  EXPECT_EQ(post_count("blue_sky"), 1);
  // The automatic link was not predicted again and is gone, but the tag row must still be there
  // for this query to find a 0.
  EXPECT_EQ(post_count("old"), 0);

  // An empty answer removes the automatic links only; the tag rows stay with a count of 0.
  answer = {{"tags", json::array()}};
  ASSERT_TRUE(run_tag_task(*f.primary, payload, addon_at(tagger.base_url())));
  EXPECT_TRUE(log.contains("with 0 automatic tags"));
  EXPECT_EQ(dir_int(1, "SELECT COUNT(*) FROM image_tags WHERE image_id = 5"), 1);
  EXPECT_EQ(post_count("blue_sky"), 0);
  EXPECT_EQ(post_count("manual_one"), 2);
}

TEST_F(TaggingTest, TagTaskFailuresNameTheirCause) {
  std::string body;
  int status = 200;
  // Status and body are captured by reference, so each case below sets them just before it runs
  // the task.
  test::FakeUpstream tagger([&](const test::RecordedRequest&) { return test::FakeUpstream::response(status, body); });
  watch_folders(1);
  add_image(1, 1, "a.png");
  add_image(1, 2, "clip.MP4");
  add_image(1, 3, "offline.png", ", file_status", ", 'drive_offline'");
  add_image(1, 4, "gone.png", "", "", false);
  const AddonLookup running = addon_at(tagger.base_url());
  const json image1 = {{"image_id", 1}, {"directory_id", 1}};

  // A video completes successfully without being sent to the tagger.
  EXPECT_TRUE(run_tag_task(*f.primary, {{"image_id", 2}, {"directory_id", 1}}, running));
  EXPECT_EQ(run_tag_task(*f.primary, {{"image_id", 3}, {"directory_id", 1}}, running).error().message(),
            "No available file for image 3 in directory 1");
  // Here the row looks available but the file is not on disk, which gives a 404 and not the
  // message for a row that is offline.
  EXPECT_EQ(run_tag_task(*f.primary, {{"image_id", 4}, {"directory_id", 1}}, running).error().status(), 404);
  EXPECT_EQ(run_tag_task(*f.primary, {{"image_id", 1}, {"directory_id", 8}}, running).error().message(),
            "No available file for image 1 in directory 8");
  // Asking about an unknown folder must not create a database file for it as a side effect.
  EXPECT_FALSE(std::filesystem::exists(f.primary->directory_dbs.directories_dir() / "8.db"));
  // An id given as a string is treated as missing, not converted.
  EXPECT_EQ(run_tag_task(*f.primary, {{"image_id", "1"}, {"directory_id", 1}}, running).error().message(),
            "Missing image_id in tag task");
  EXPECT_EQ(run_tag_task(*f.primary, {{"image_id", 1}}, running).error().message(), "Missing directory_id in tag task");
  // Every case up to here has to be settled before the tagger is asked.
  EXPECT_TRUE(tagger.requests().empty());

  EXPECT_EQ(run_tag_task(*f.primary, image1, addon_at(tagger.base_url(), AddonState::Stopped)).error().message(),
            "Auto Tagger is not running for directory 1, image 1 (status: Stopped)");
  // A lookup without any functions set counts as an add-on that is not installed.
  EXPECT_EQ(run_tag_task(*f.primary, image1, AddonLookup{}).error().message(),
            "Auto Tagger is not running for directory 1, image 1 (status: NotInstalled)");
  AddonLookup broken = running;
  // The error text contains quotes, which must appear escaped in the message.
  broken.status = [](std::string_view) { return AddonStatus{AddonState::Error, "bad \"model\""}; };
  EXPECT_NE(run_tag_task(*f.primary, image1, broken).error().message().find(R"((status: Error("bad \"model\"")))"),
            std::string::npos);

  status = 500;
  // Of the 10,000 characters only the first 2048 may end up in the message, so a huge error page
  // does not fill the task's record.
  body = std::string(10'000, 'x');
  EXPECT_EQ(run_tag_task(*f.primary, image1, running).error().message(),
            "Auto Tagger returned 500 Internal Server Error for directory 1, image 1: " + std::string(2048, 'x'));
  status = 200;
  body = "not json";
  // Searching backwards from position 0 and finding the text at 0 means the message starts with
  // it; the parser's own wording after it is left open.
  EXPECT_EQ(run_tag_task(*f.primary, image1, running).error().message().rfind(
                "Failed to parse Auto Tagger response for directory 1, image 1: ", 0),
            0u);
  // An object without tags, tags that are not a list, and an answer that is not an object all give
  // the same message. An empty list is different: it is a valid answer and removes the automatic
  // links.
  for (const std::string omitted : {R"({"rating": "general"})", R"({"tags": {}})", "[]"}) {
    body = omitted;
    EXPECT_EQ(run_tag_task(*f.primary, image1, running).error().message(),
              "Auto Tagger response omitted tags for directory 1, image 1");
  }
  AddonLookup refused = addon_at("http://127.0.0.1:" + std::to_string(test::refused_port()));
  EXPECT_EQ(run_tag_task(*f.primary, image1, refused).error().message().rfind(
                "Failed to reach Auto Tagger for directory 1, image 1: ", 0),
            0u);
  // No failure above may leave a new tag behind.
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM tags"), 0);
}

// New tag rows go into the main database before the links are written in the folder's own. When
// the links fail, the new tags have to be taken out again, except those that another folder
// already uses.
TEST_F(TaggingTest, FailedLinkReplacementRemovesOnlyUnusedNewTags) {
  watch_folders(2);
  add_image(1, 1, "a.png");
  // Tag "b" will get id 1 and is already linked in directory 2; "c" (id 2) is linked nowhere.
  dir_sql(2, "INSERT INTO images (id, filename, file_hash) VALUES (1, 'x', 'h'); INSERT INTO image_tags (image_id, tag_id) VALUES (1, 1);");
  // The trigger refuses each new link in folder 1, which makes the replacement fail after the tags
  // were created.
  dir_sql(1, "CREATE TRIGGER refuse BEFORE INSERT ON image_tags BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto r = persist_tag_predictions(*f.primary, 1, 1, {{"b", "general", 0.5}, {"c", "general", 0.5}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("Database error: ", 0), 0u);
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM tags WHERE name = 'b'"), 1);
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM tags WHERE name = 'c'"), 0);

  // An unknown image is refused without leaving the new tag d behind.
  EXPECT_EQ(persist_tag_predictions(*f.primary, 1, 99, {{"d", "general", 0.5}}).error().message(),
            "Image 99 was not found in directory 1");
  EXPECT_EQ(main_int("SELECT COUNT(*) FROM tags WHERE name = 'd'"), 0);
}

// Folder 2's database cannot be opened (its file is a folder), folder 3's count statement
// fails (no link table): each is named once and the other folders still count.
TEST_F(TaggingTest, CountRefreshPassesOverUnreadableFolderDatabases) {
  watch_folders(4);
  add_image(1, 1, "a.png");
  add_image(4, 1, "b.png");
  dir_sql(3, "DROP TABLE image_tags");
  // Deleting the database first frees the name, so a folder can take its place and every attempt
  // to open it as a database fails.
  ASSERT_TRUE(f.primary->directory_dbs.delete_directory_db(2));
  std::filesystem::create_directories(f.primary->directory_dbs.directories_dir() / "2.db");
  // Runs before the log capture starts, so the warnings of this first refresh are not counted
  // below.
  EXPECT_TRUE(persist_tag_predictions(*f.primary, 4, 1, {{"sky", "general", 0.5}}));

  test::LogCapture log;
  ASSERT_TRUE(persist_tag_predictions(*f.primary, 1, 1, {{"sky", "general", 0.5}}));
  // Folder 1 and folder 4 hold one link each; the two unreadable folders between them must not end
  // the count early.
  EXPECT_EQ(post_count("sky"), 2);
  for (const std::string id : {"2", "3"}) {
    // Exactly one warning per folder for one refresh, whether opening the database or running the
    // count was what failed.
    EXPECT_EQ(log.count("[WARN] [TaskQueue] Skipping unreadable directory #" + id +
                        " during tag count refresh"),
              1u)
        << id;
  }
  EXPECT_FALSE(log.contains("unavailable"));
  EXPECT_FALSE(log.contains("#1 during tag count refresh"));
  EXPECT_FALSE(log.contains("#4 during tag count refresh"));
}

// Unlike the tag task, the age task treats a stopped add-on, a missing file and an error status as
// done, with a log line for each. Only an unreadable answer or a bad payload makes it fail.
TEST_F(TaggingTest, AgeTaskStoresTheAnswerOrCompletesWithoutIt) {
  int status = 200;
  std::string body = R"({"num_faces": 0, "faces": [], "min_age": null, "max_age": null, "detected_ages": ""})";
  test::FakeUpstream detector([&](const test::RecordedRequest&) { return test::FakeUpstream::response(status, body); });
  const AddonLookup running = addon_at(detector.base_url());
  watch_folders(1);
  const std::string path = add_image(1, 5, "face.png");
  add_image(1, 6, "clip.MOV");
  add_image(1, 7, "lost.png", ", file_exists", ", 0");
  test::LogCapture log;

  ASSERT_TRUE(run_age_detect_task(*f.primary, {{"image_id", 5}, {"directory_id", 1}}, running));
  ASSERT_EQ(detector.requests().size(), 1u);
  EXPECT_EQ(detector.requests()[0].target, "/detect");
  EXPECT_EQ(json::parse(detector.requests()[0].body), (json{{"file_path", path}}));
  auto pool = f.primary->directory_dbs.create_directory_pool(1);
  auto conn = (*pool)->get();
  auto data = (*conn)->query_value<std::string>("SELECT age_detection_data FROM images WHERE id = 5");
  // The answer is stored as JSON written out anew, with its keys in alphabetical order, so it
  // differs in form from the body sent above.
  EXPECT_EQ(**data, R"({"detected_ages":"","faces":[],"max_age":null,"min_age":null,"num_faces":0})");
  // A null age becomes NULL in its column, while the empty text stays an empty text.
  EXPECT_EQ(dir_int(1, "SELECT COUNT(*) FROM images WHERE id = 5 AND num_faces = 0 AND min_detected_age IS NULL AND detected_ages = ''"), 1);

  // Only whole JSON numbers are taken for the columns: 21 is stored, but 34.0 is a floating-point
  // value and leaves max_detected_age NULL. The empty image_path in the payload does not stop the
  // request.
  body = R"({"num_faces": 2, "min_age": 21, "max_age": 34.0, "detected_ages": "21,34"})";
  ASSERT_TRUE(run_age_detect_task(*f.primary, {{"image_id", 5}, {"directory_id", 1}, {"image_path", ""}}, running));
  EXPECT_EQ(dir_int(1, "SELECT COUNT(*) FROM images WHERE id = 5 AND num_faces = 2 AND min_detected_age = 21 AND max_detected_age IS NULL"), 1);
  EXPECT_TRUE(log.contains("[TaskQueue] Age detection for image #5: 2 faces, ages 21,34"));
  body = R"({"num_faces": 2.0})";
  ASSERT_TRUE(run_age_detect_task(*f.primary, {{"image_id", 5}, {"directory_id", 1}}, running));
  // The count 2.0 is not a whole JSON number either, and here the column falls back to 0.
  EXPECT_EQ(dir_int(1, "SELECT num_faces FROM images WHERE id = 5"), 0);

  // A path without a directory is analysed and nothing is stored.
  ASSERT_TRUE(run_age_detect_task(*f.primary, {{"image_id", -5}, {"image_path", path}}, running));
  // Three requests for image 5 and one for the path without a directory.
  EXPECT_EQ(detector.requests().size(), 4u);

  // Outcomes that complete without asking or storing.
  const std::size_t asked = detector.requests().size();
  EXPECT_TRUE(run_age_detect_task(*f.primary, {{"image_id", 6}, {"directory_id", 1}}, running));
  EXPECT_TRUE(run_age_detect_task(*f.primary, {{"image_id", 7}, {"directory_id", 1}}, running));
  // The row says the file does not exist, so no path is found and the log shows an empty one.
  EXPECT_TRUE(log.contains("[TaskQueue] Age detect task for image #7: file not found at ''"));
  EXPECT_TRUE(run_age_detect_task(*f.primary, {{"image_id", 5}, {"directory_id", 1}}, addon_at(detector.base_url(), AddonState::Stopped)));
  EXPECT_TRUE(log.contains("[TaskQueue] Skipping age detect for image #5 (age-detector not running)"));
  // The video, the lost file and the stopped add-on must all have been settled without a request.
  EXPECT_EQ(detector.requests().size(), asked);

  status = 503;
  body = R"({"detail":"busy"})";
  // The error status completes the task, and the values stored before it stay as they were.
  EXPECT_TRUE(run_age_detect_task(*f.primary, {{"image_id", 5}, {"directory_id", 1}}, running));
  EXPECT_TRUE(log.contains(R"([TaskQueue] age-detector returned 503 Service Unavailable for image #5: {"detail":"busy"})"));
  EXPECT_EQ(dir_int(1, "SELECT num_faces FROM images WHERE id = 5"), 0);
  status = 200;
  body = "<html>";
  EXPECT_EQ(run_age_detect_task(*f.primary, {{"image_id", 5}, {"directory_id", 1}}, running).error().message().rfind(
                "Failed to parse age-detector response for image #5: ", 0),
            0u);
  EXPECT_EQ(run_age_detect_task(*f.primary, {{"image_id", "12"}}, running).error().message(),
            "Missing image_id in age_detect task");
}

// The sweeps decide from the database rows alone, so none of the files are written to disk. Two
// folders differ only where it matters: one has tagging switched on, the other off.
TEST_F(TaggingTest, SweepsQueueUntaggedAndUnanalysedImagesInPortions) {
  const auto dir = f.add_directory(files.path().string(), /*auto_age_detect=*/true);
  ASSERT_TRUE(f.main_connection()->execute("UPDATE watch_directories SET auto_tag = 1 WHERE id = ?1", dir));
  const auto off = f.add_directory((files / "off").string());
  ASSERT_TRUE(f.main_connection()->execute("UPDATE watch_directories SET auto_tag = 0 WHERE id = ?1", off));
  // Sixty untagged videos come first; the images after them are still queued.
  for (int i = 1; i <= 60; ++i) add_image(dir, i, "v" + std::to_string(i) + ".mp4", "", "", false);
  add_image(dir, 100, "still.png", "", "", false);
  add_image(dir, 101, "tagged.png", "", "", false);
  dir_sql(dir, "INSERT INTO image_tags (image_id, tag_id) VALUES (101, 1);");
  add_image(dir, 102, "missing.png", ", file_exists", ", 0", false);
  add_image(dir, 103, "offline.png", ", file_status", ", 'drive_offline'", false);
  add_image(dir, 104, "analysed.png", "", "", false);
  // An empty text instead of NULL marks the image as analysed, which keeps it out of the age sweep
  // but not out of the tag sweep.
  dir_sql(dir, "UPDATE images SET age_detection_data = '' WHERE id = 104;");
  add_image(off, 1, "skip.png", "", "", false);
  const auto ctx = f.context();

  auto swept = tag_guardian_sweep(*ctx);
  ASSERT_TRUE(swept) << swept.error().message();
  // Images 100 and 104. The videos, the tagged image 101, the missing 102 and the offline 103 are
  // left out, and so is the image in the folder with tagging off.
  EXPECT_EQ(*swept, 2u);
  EXPECT_EQ(f.count_tasks("task_type = 'tag'"), 2);
  EXPECT_EQ(json::parse(f.task_column(1, "payload")),
            (json{{"image_id", 100}, {"directory_id", dir}, {"image_path", (files / "still.png").string()},
                  {"directory_path", files.path().string()}, {"library_id", f.primary->uuid}}));
  EXPECT_EQ(f.task_column(1, "priority"), "0");
  // The tasks from the first sweep are still waiting, so a second sweep must not queue the same
  // images again.
  EXPECT_EQ(*tag_guardian_sweep(*ctx), 0u);

  // Only NULL counts as never analysed.
  ASSERT_TRUE(age_guardian_sweep(*ctx));
  // 100 and 101 are stills with an existing file on an online drive.
  EXPECT_EQ(f.count_tasks("task_type = 'age_detect'"), 2);
  EXPECT_EQ(f.count_tasks("task_type = 'age_detect' AND priority = 10"), 2);
  EXPECT_EQ(f.count_tasks("task_type = 'age_detect' AND payload LIKE '%\"image_id\":104%'"), 0);
}

TEST_F(TaggingTest, GuardiansSweepOnlyWhileTheirAddonRuns) {
  const auto dir = f.add_directory(files.path().string());
  add_image(dir, 1, "a.png", "", "", false);
  auto ctx = f.context();
  // Short waits let several rounds pass within milliseconds.
  ctx->timings.tag_guardian_first_wait = 1ms;
  ctx->timings.tag_guardian_interval = 5ms;
  // Atomic because the loop calls the status function on the runtime's threads while the test
  // changes and reads these values.
  std::atomic<bool> tagger_running{false};
  std::atomic<int> checks{0};
  ctx->addons.status = [&](std::string_view id) {
    ++checks;
    return AddonStatus{id == kAutoTaggerAddon && tagger_running ? AddonState::Running : AddonState::Stopped, ""};
  };
  test::LogCapture log;
  // Set by hand because the loop is started here without start_task_queue; it must be true before
  // the loop begins, and clearing it is what ends the loop.
  f.control->running = true;
  boost::asio::co_spawn(f.runtime.executor(), tag_guardian_loop(*ctx), boost::asio::detached);
  const auto wait_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // a hang guard, not a timing
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    // Asks once more, so a condition met just as the time ran out still counts.
    return done();
  };
  // A second check shows that the first round is over, so the empty queue on the next line is the
  // outcome of a full round with the add-on stopped.
  EXPECT_TRUE(wait_until([&] { return checks >= 2; }));
  EXPECT_EQ(f.count_tasks(), 0);
  tagger_running = true;
  EXPECT_TRUE(wait_until([&] { return log.contains("[TagGuardian] Queued 1 tag tasks for untagged images"); }));
  f.control->running = false;
  // The loop uses the context and the atomics of this test, so the test waits for it to end before
  // they go out of scope.
  EXPECT_TRUE(wait_until([&] { return log.contains("[TaskQueue] Tag guardian stopped"); }));
  EXPECT_TRUE(log.contains("[TaskQueue] Tag guardian started"));
  // More rounds may have run before the stop, yet the one image must have been queued only once.
  EXPECT_EQ(f.count_tasks("task_type = 'tag'"), 1);
}

}  // namespace
}  // namespace varnica::services::task_queue
