// Moving images into another watched folder through the real server: the record follows its
// file into the target's database, never replacing a file (concurrent moves of two a.png keep
// both), numbered names, and per-image errors.
#include "routes/images/batch_move.hpp"
#include "routes/images/library_routes_fixture.hpp"
#include "services/images/batch_move.hpp"
#include "support/image_fixture.hpp"

#include <thread>

namespace varnica::routes::images {
namespace {

using services::images::numbered_name;

namespace fs = std::filesystem;
using nlohmann::json;

class BatchMove : public test::LibraryRoutesTest {
 protected:
  void SetUp() override {
    for (int d = 1; d <= 3; ++d) {
      fs::create_directories(folder(d));
      main_sql("INSERT INTO watch_directories (id, path) VALUES (" + std::to_string(d) + ", '" +
               folder(d).string() + "')");
    }
  }
  fs::path folder(int d) { return media_.path() / ("d" + std::to_string(d)); }
  // The row first, then the file, so that a live watcher finds the file known.
  void add(int dir, int id, const std::string& name, const std::string& content) {
    dir_sql(dir, "INSERT INTO images (id, filename, file_hash) VALUES (" + std::to_string(id) +
                     ", '" + name + "', 'h" + std::to_string(dir) + std::to_string(id) +
                     "'); INSERT INTO image_files (image_id, original_path) VALUES (" +
                     std::to_string(id) + ", '" + (folder(dir) / name).string() + "')");
    test::write_file(folder(dir) / name, content);
  }
  std::string path_of(int dir, int id) {
    return dir_text(dir,
                    "SELECT original_path FROM image_files WHERE image_id = " + std::to_string(id));
  }
  // The path of the picture that `add` made in `dir` with `id`, in folder `now`'s database.
  std::string moved_path(int now, int dir, int id) {
    return dir_text(now,
                    "SELECT f.original_path FROM image_files f JOIN images i ON i.id = "
                    "f.image_id WHERE i.file_hash = 'h" +
                        std::to_string(dir) + std::to_string(id) + "'");
  }
  // A move of pictures named by their folders, so a picture that gets a new id in the target
  // meanwhile makes no other request's id ambiguous.
  json move_addressed(const std::vector<std::pair<int, int>>& pictures, int target = 3) {
    json items = json::array();
    for (const auto& [dir, id] : pictures) {
      items.push_back({{"library_id", "primary"}, {"directory_id", dir}, {"image_id", id}});
    }
    auto r = server_.client().post("/api/images/batch/move",
                                   json{{"items", items}, {"target_directory_id", target}}.dump());
    return r.status == 200 ? r.json() : json(detail(r));
  }
  json move(const std::string& ids, int target = 3) {
    auto r = server_.client().post(
        "/api/images/batch/move",
        R"({"image_ids":)" + ids + R"(,"target_directory_id":)" + std::to_string(target) + "}");
    return r.status == 200 ? r.json() : json(detail(r));
  }

  test::TempDir media_;
};

TEST_F(BatchMove, ConcurrentMovesOfOneNameKeepBothFiles) {
  add(1, 1, "a.png", "first");
  add(2, 2, "a.png", "second");
  json one, two;
  {
    std::jthread a([&] { one = move_addressed({{1, 1}}); });
    std::jthread b([&] { two = move_addressed({{2, 2}}); });
  }
  EXPECT_EQ(one.dump(), R"({"errors":[],"moved":1,"total_requested":1})");
  EXPECT_EQ(two.dump(), R"({"errors":[],"moved":1,"total_requested":1})");
  const std::string p1 = moved_path(3, 1, 1), p2 = moved_path(3, 2, 2);
  EXPECT_NE(p1, p2);
  for (const auto& p : {p1, p2}) EXPECT_EQ(fs::path(p).parent_path(), folder(3));
  EXPECT_EQ(test::read_file(p1), "first");
  EXPECT_EQ(test::read_file(p2), "second");
  EXPECT_FALSE(fs::exists(folder(1) / "a.png"));
  EXPECT_EQ(dir_text(1, "SELECT COUNT(*) FROM images") + dir_text(2, "SELECT COUNT(*) FROM images"),
            "00");
}

TEST_F(BatchMove, TheWatcherNeitherForgetsNorImportsWhatIsMoved) {
  start_watcher(3);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    const std::string name = "m" + std::to_string(run) + ".png";
    add(1, 10 + run, name, "content " + std::to_string(run));
    dir_sql(1, "UPDATE images SET rating = 'r', is_favorite = 1 WHERE id = " +
                   std::to_string(10 + run));
    ASSERT_EQ(move("[" + std::to_string(10 + run) + "]")["moved"], 1);
    EXPECT_EQ(moved_path(3, 1, 10 + run), (folder(3) / name).string());
  }
  // Let the watcher handle every event of those moves, then look again.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(dir_text(3, "SELECT COUNT(*) FROM images WHERE rating = 'r' AND is_favorite = 1"),
            "10");
  EXPECT_EQ(dir_text(3, "SELECT COUNT(*) FROM image_files"), "10") << "no second record";
  EXPECT_EQ(dir_text(1, "SELECT COUNT(*) FROM images"), "0");
}

TEST_F(BatchMove, APictureWhoseContentTheTargetHoldsJoinsThatPicture) {
  main_sql("INSERT INTO tags (id, name) VALUES (7, 'seven'), (8, 'eight')");
  add(1, 1, "a.png", "same");
  dir_sql(1,
          "UPDATE images SET is_favorite = 1 WHERE id = 1; INSERT INTO image_tags (image_id, "
          "tag_id, is_manual) VALUES (1, 7, 1)");
  // The target's own picture of that content, under another name and with a tag of its own.
  dir_sql(3,
          "INSERT INTO images (id, filename, file_hash, rating) VALUES (4, 'b.png', 'h11', "
          "'r'); INSERT INTO image_files (image_id, original_path) VALUES (4, '" +
              (folder(3) / "b.png").string() +
              "'); INSERT INTO image_tags (image_id, tag_id) VALUES (4, 8)");
  test::write_file(folder(3) / "b.png", "same");
  EXPECT_EQ(move("[1]")["moved"], 1);
  EXPECT_EQ(dir_text(1, "SELECT COUNT(*) FROM images"), "0");
  EXPECT_EQ(
      dir_text(3, "SELECT group_concat(id || ':' || rating || ':' || is_favorite) FROM images"),
      "4:r:1");
  EXPECT_EQ(dir_text(3,
                     "SELECT group_concat(tag_id) FROM (SELECT tag_id FROM image_tags WHERE "
                     "image_id = 4 ORDER BY tag_id)"),
            "7,8");
  EXPECT_EQ(dir_text(3, "SELECT COUNT(*) FROM image_files WHERE image_id = 4"), "2");
  EXPECT_EQ(main_text("SELECT image_count || '/' || favorited_count FROM watch_directories "
                      "WHERE id = 3"),
            "1/1");
}

TEST_F(BatchMove, ARecordReplacesTheTargetsImportOfTheMovedFileMadeMeanwhile) {
  add(1, 1, "a.png", "mine");
  dir_sql(1, "UPDATE images SET is_favorite = 1, rating = 'x' WHERE id = 1");
  // As a scan of the target leaves it when it meets the file the instant it arrives.
  dir_sql(3,
          "INSERT INTO images (id, filename, file_hash) VALUES (6, 'a.png', 'h11'); INSERT "
          "INTO image_files (image_id, original_path) VALUES (6, '" +
              (folder(3) / "a.png").string() + "')");
  EXPECT_EQ(move("[1]")["moved"], 1);
  EXPECT_EQ(
      dir_text(3, "SELECT group_concat(id || ':' || rating || ':' || is_favorite) FROM images"),
      "6:x:1");
  EXPECT_EQ(dir_text(3, "SELECT group_concat(original_path) FROM image_files"),
            (folder(3) / "a.png").string());
  EXPECT_EQ(dir_text(1, "SELECT COUNT(*) FROM images"), "0");
}

TEST_F(BatchMove, ClashesTakeNumberedNamesAndFailuresAreListed) {
  test::write_file(folder(3) / "README", "there");
  add(1, 1, "README", "mine");
  add(1, 2, "gone.png", "x");
  fs::remove(folder(1) / "gone.png");
  add(1, 5, "same.png", "1");
  add(2, 5, "same.png", "2");
  // Id 5 names a picture in each of two directories: the whole request is refused.
  EXPECT_EQ(move("[1,2,5,404]"), "Image id 5 names images in several directories");
  EXPECT_EQ(path_of(1, 1), (folder(1) / "README").string());
  const json a = move("[1,2,404]");
  EXPECT_EQ(a["moved"], 2);
  EXPECT_EQ(a["total_requested"], 3);
  EXPECT_EQ(a["errors"].dump(), R"([{"error":"Not found: Image not found","id":404}])");
  EXPECT_EQ(moved_path(3, 1, 1), (folder(3) / "README_1").string());
  EXPECT_EQ(test::read_file(folder(3) / "README"), "there");
  EXPECT_EQ(path_of(1, 2), (folder(1) / "gone.png").string()) << "a missing file stays recorded";
  EXPECT_TRUE(fs::exists(folder(1) / "same.png"));

  // A file already in the target folder moves to the next free name made from its own (id 1 is
  // now the target's first picture).
  EXPECT_EQ(move("[1]")["moved"], 1);
  EXPECT_EQ(moved_path(3, 1, 1), (folder(3) / "README_1_1").string());

  EXPECT_EQ(move("[]", 9), "Target directory not found");
  fs::remove_all(folder(2));
  EXPECT_EQ(move("[]", 2), "Target directory path does not exist on disk");
  EXPECT_EQ(numbered_name("a.tar.gz", 3), "a.tar_3.gz");
}

}  // namespace
}  // namespace varnica::routes::images
