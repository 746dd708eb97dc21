/*
 * Tests pruning, which moves the files of non-favourite images into a dumpster folder and then
 * drops their records, and the file move that it depends on. The prune tests lay out files and
 * rows separately, so a record can point at a file that is not there, and then check the answer,
 * the disk, the rows, the thumbnails and the log. The last test calls the move function directly
 * to fix how it names a file whose target is taken and how it crosses file systems.
 */
#include "services/directories/maintenance/prune.hpp"
#include "services/directories/maintenance/file_move.hpp"

#include "app/state.hpp"
#include "fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace varnica::services::directories::maintenance {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(DirectoryPrune, MovesNonFavouritesIntoTheDumpster) {
  test::MaintenanceFixture f;
  test::LogCapture log;
  const fs::path root = f.tree / "pics ü";
  const auto dir = f.add_directory(root);
  write_file(root / "a" / "b" / "c.png", "c");
  write_file(root / "fav.png", "fav");
  write_file(root / "dumpster" / "a" / "b" / "c.png", "earlier");  // left by an earlier prune
  write_file(root / "two1.png", "1");
  write_file(root / "two2.png", "2");
  // A plain file occupies the place where the dumpster needs a "blocked" folder, so creating that
  // folder fails and "blocked/x.png" cannot be moved.
  write_file(root / "dumpster" / "blocked", "a file where a folder must go");
  write_file(root / "blocked" / "x.png", "x");

  f.add_file(dir, f.add_image(dir, 1), root / "a" / "b" / "c.png");
  f.add_file(dir, f.add_image(dir, 2, /*favorite=*/true), root / "fav.png");
  // No such file was written above. The record is still expected to go, and it counts as moved.
  f.add_file(dir, f.add_image(dir, 3), root / "already-gone.png");
  // One image with three files, the unmovable one in the middle: the file after it must still be
  // tried, and the image may not be forgotten as a whole.
  const auto pair = f.add_image(dir, 4);
  f.add_file(dir, pair, root / "two1.png");
  f.add_file(dir, pair, root / "blocked" / "x.png");
  f.add_file(dir, pair, root / "two2.png");

  auto r = f.post("/api/directories/1/prune", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string dumpster = (root / "dumpster").string();
  // Four moved are "c.png", "already-gone.png", "two1.png" and "two2.png"; the one failure is
  // "blocked/x.png". The favourite is in neither number.
  EXPECT_EQ(r.json(),
            nlohmann::json(
                {{"directory_id", 1}, {"dumpster_path", dumpster}, {"failed", 1}, {"moved", 4}}));
  // Nothing is overwritten: the clash gets a name of its own.
  EXPECT_EQ(read_file(root / "dumpster" / "a" / "b" / "c.png"), "earlier");
  EXPECT_EQ(read_file(root / "dumpster" / "a" / "b" / "c (2).png"), "c");
  EXPECT_EQ(read_file(root / "dumpster" / "two1.png"), "1");
  EXPECT_TRUE(fs::exists(root / "blocked" / "x.png"));
  EXPECT_TRUE(fs::exists(root / "fav.png"));
  EXPECT_TRUE(log.contains("[Prune] Failed to create dumpster dir: "));
  // These figures count images, not files: four images, less one favourite, leaves three to prune,
  // although those three have five file records.
  EXPECT_TRUE(log.contains("[Prune] DB stats: total_images=4, favorited=1, to_prune=3"));
  EXPECT_TRUE(log.contains("[Prune] Request: directory_id=1, library_id=None"));

  // The image with an unmovable file keeps its row, that record and its thumbnail.
  EXPECT_EQ(f.count(dir, "SELECT COUNT(*) FROM images"), 2);
  // What remains is "fav.png" with its image, and "blocked/x.png" with the image of the pair.
  EXPECT_EQ(f.count(dir, "SELECT COUNT(*) FROM image_files"), 2);
  EXPECT_FALSE(fs::exists(f.thumbnail(1)));
  EXPECT_FALSE(fs::exists(f.thumbnail(3)));
  EXPECT_TRUE(fs::exists(f.thumbnail(4)));
}

TEST(DirectoryPrune, DumpsterFolderChoiceAndRefusals) {
  test::MaintenanceFixture f;
  const fs::path root = f.tree / "pics";
  fs::create_directories(root);
  f.add_directory(root);
  const std::string uuid = f.primary().uuid;

  const fs::path base = f.tree / "trash";
  // A missing key, a null and a text of blanks all mean the same: the "dumpster" folder inside the
  // watched directory.
  for (const std::string body : {"{}", R"({"dumpster_path":null})", R"({"dumpster_path":"   "})"}) {
    auto r = f.post("/api/directories/1/prune", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["dumpster_path"], (root / "dumpster").string());
  }
  auto r =
      f.post("/api/directories/1/prune", nlohmann::json{{"dumpster_path", base.string()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // A dumpster chosen by the caller gets the library's uuid and the directory id appended, so
  // equal ids in two libraries do not share a folder.
  EXPECT_EQ(r.json()["dumpster_path"], (base / uuid / "1").string());
  EXPECT_FALSE(fs::exists(base));  // nothing to move, nothing made

  struct Case {
    std::string dumpster_path;
    const char* detail;
  };
  // The path ending in "thumbnails/.." names the data directory itself, so it has to be resolved
  // before it is compared with the protected folders.
  const Case refused[] = {
      {"relative/trash", "Dumpster path must be an absolute path"},
      {f.server.data_dir().string(),
       "Dumpster path must not lie inside the data directory, the front-end folder or a library "
       "folder"},
      {(f.server.data_dir() / "thumbnails" / "..").string(),
       "Dumpster path must not lie inside the data directory, the front-end folder or a library "
       "folder"},
      // Cut at the NUL the text would name a different, allowed folder.
      {base.string() + std::string(1, '\0') + "/elsewhere", "Directory path does not exist"},
  };
  for (const auto& c : refused) {
    r = f.post("/api/directories/1/prune",
               nlohmann::json{{"dumpster_path", c.dumpster_path}}.dump());
    EXPECT_EQ(r.status, 400) << c.dumpster_path;
    EXPECT_EQ(r.json()["detail"], c.detail) << c.dumpster_path;
  }
  // A dumpster path of the wrong JSON type gives 422, a body that is not sent as JSON gives 415,
  // and an unknown directory gives 404.
  EXPECT_EQ(f.post("/api/directories/1/prune", R"({"dumpster_path":5})").status, 422);
  EXPECT_EQ(f.server.client().post("/api/directories/1/prune", "{}", "text/plain").status, 415);
  EXPECT_EQ(f.post("/api/directories/7/prune", "{}").status, 404);
}

TEST(FileMove, NeverReplacesAndCrossesFileSystems) {
  test::TempDir here;
  write_file(here / "a.tar.gz", "new");
  write_file(here / "out" / "a.tar.gz", "old");
  write_file(here / "out" / "a.tar (2).gz", "older");
  auto moved = move_without_replacing(here / "a.tar.gz", here / "out" / "a.tar.gz");
  ASSERT_TRUE(moved.destination);
  // The number goes before the last extension only, so "a.tar.gz" becomes "a.tar (2).gz". That
  // name is taken too, and the search goes on to 3.
  EXPECT_EQ(*moved.destination, here / "out" / "a.tar (3).gz");
  EXPECT_EQ(read_file(here / "out" / "a.tar.gz"), "old");
  // Without an extension the number simply ends the name.
  EXPECT_EQ(numbered_name("/x/README", 2), fs::path("/x/README (2)"));

  // /dev/shm is another file system: the file is copied, then its source removed.
  const fs::path shm = fs::path("/dev/shm") / ("varnica-move-" + std::to_string(::getpid()));
  fs::create_directories(shm);
  write_file(shm / "cross.png", "across");
  write_file(here / "cross.png", "taken");
  // The target is taken here as well, so the copying path must pick a free name just as the
  // renaming one does.
  moved = move_without_replacing(shm / "cross.png", here / "cross.png");
  ASSERT_TRUE(moved.destination) << moved.rename_error << " / " << moved.fallback_error;
  EXPECT_EQ(*moved.destination, here / "cross (2).png");
  EXPECT_EQ(read_file(here / "cross (2).png"), "across");
  EXPECT_FALSE(fs::exists(shm / "cross.png"));
  // This folder lies outside the temporary directory `here`, so it is removed by hand.
  fs::remove_all(shm);
}

}  // namespace
}  // namespace varnica::services::directories::maintenance
