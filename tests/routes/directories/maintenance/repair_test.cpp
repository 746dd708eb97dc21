/*
 * Tests repairing a directory, which compares its file records with the files on disk, points
 * stale records at a file of the same name found elsewhere in the folder, and drops those that
 * cannot be matched. A name on disk helps only if it occurs once, and one file can serve one
 * record. The tests lay out files and records independently, send the repair request, and then
 * read back the paths, the image count and the thumbnails. They also cover folders watched without
 * their subfolders and requests that must change nothing.
 */
#include "services/directories/maintenance/repair.hpp"

#include "fixture.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::services::directories::maintenance {
namespace {

namespace fs = std::filesystem;
using test::write_file;

TEST(DirectoryRepair, RelinksMovedFilesAndDropsTheRest) {
  test::MaintenanceFixture f;
  const fs::path root = f.tree / "pics%_ü";
  const auto dir = f.add_directory(root);
  write_file(root / "kept.png", "a");
  write_file(root / "new" / "moved é.png", "b");  // moved from old/
  write_file(root / "x" / "twin.png", "c");       // a name found twice...
  write_file(root / "y" / "twin.png", "d");
  write_file(root / "found.png", "e");              // one file for two stale records
  write_file(root / "dumpster" / "gone.png", "f");  // pruned earlier
  write_file(root / "dumpster" / "kept-discard.png", "g");
  write_file(root / "deep" / "dumpster" / "hidden.png", "h");
  write_file(root / "clip.mp4.jpg", "i");  // artwork, not importable
  write_file(f.tree / "elsewhere" / "linked.png", "j");
  fs::create_symlink(f.tree / "elsewhere", root / "link");
  fs::create_symlink(root, root / "new" / "loop");  // a loop is walked once

  const auto kept = f.add_file(dir, f.add_image(dir, 1), root / "kept.png");
  const auto moved = f.add_file(dir, f.add_image(dir, 2), root / "old" / "moved é.png");
  const auto twin = f.add_file(dir, f.add_image(dir, 3), root / "twin.png");
  // Two stale records want the single "found.png". The first takes it, and the second is dropped
  // because the file is then already indexed.
  const auto first = f.add_file(dir, f.add_image(dir, 4), root / "a" / "found.png");
  const auto second = f.add_file(dir, f.add_image(dir, 5), root / "b" / "found.png");
  // The file is there, but it lies in the dumpster and the record is not marked as discarded, so
  // the record goes. The next one is marked, and counts as valid.
  const auto dumped = f.add_file(dir, f.add_image(dir, 6), root / "dumpster" / "gone.png");
  const auto discarded =
      f.add_file(dir, f.add_image(dir, 7), root / "dumpster" / "kept-discard.png", true);
  const auto linked = f.add_file(dir, f.add_image(dir, 8), root / "gone" / "linked.png");
  // "KEPT.png" differs from "kept.png" in letter case alone, and that is enough for it not to
  // match.
  const auto cased = f.add_file(dir, f.add_image(dir, 9), root / "old" / "KEPT.png");
  const auto hidden = f.add_file(dir, f.add_image(dir, 10), root / "old" / "hidden.png");

  auto r = f.post("/api/directories/" + std::to_string(dir) + "/repair");
  ASSERT_EQ(r.status, 200) << r.body;
  // Unique names on disk: kept, moved é, found, linked (twin twice, dumpster and artwork out).
  EXPECT_EQ(r.body, R"({"directory_id":1,"files_on_disk":4,"removed":5,"repaired":3,"valid":2})");

  // The ten records add up: two valid (kept, discarded), three repaired (moved, first, linked) and
  // five removed (twin, second, dumped, cased, hidden).
  EXPECT_EQ(f.file_path(dir, kept), (root / "kept.png").string());
  EXPECT_EQ(f.file_path(dir, moved), (root / "new" / "moved é.png").string());
  EXPECT_EQ(f.file_path(dir, first), (root / "found.png").string());
  // The new path runs through the link inside the watched folder, not through the link's target
  // outside it.
  EXPECT_EQ(f.file_path(dir, linked), (root / "link" / "linked.png").string());
  EXPECT_EQ(f.file_path(dir, discarded), (root / "dumpster" / "kept-discard.png").string());
  for (auto gone : {twin, second, dumped, cased, hidden})
    EXPECT_EQ(f.file_path(dir, gone), "<gone>");

  // Images that lost their last file go; their thumbnails too, except the one whose file is
  // still indexed under another record.
  EXPECT_EQ(f.count(dir, "SELECT COUNT(*) FROM images"), 5);
  EXPECT_FALSE(fs::exists(f.thumbnail(3)));
  EXPECT_FALSE(fs::exists(f.thumbnail(6)));
  EXPECT_TRUE(fs::exists(f.thumbnail(5)));
  EXPECT_TRUE(fs::exists(f.thumbnail(1)));
}

TEST(DirectoryRepair, FlatDirectoriesAndRefusals) {
  test::MaintenanceFixture f;
  const fs::path root = f.tree / "flat";
  // Without recursion the file in "sub" is not looked at, so no file is found on disk and the
  // record is dropped instead of relinked.
  const auto dir = f.add_directory(root, /*recursive=*/false);
  write_file(root / "sub" / "moved.png", "a");
  const auto moved = f.add_file(dir, f.add_image(dir, 1), root / "moved.png");

  auto r = f.post("/api/directories/1/repair");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["removed"], 1);
  EXPECT_EQ(r.json()["files_on_disk"], 0);
  EXPECT_EQ(f.file_path(dir, moved), "<gone>");

  // A watched folder that is gone changes nothing.
  const auto other = f.add_directory(f.tree / "vanished");
  const auto record = f.add_file(other, f.add_image(other, 2), f.tree / "vanished" / "a.png");
  r = f.post("/api/directories/" + std::to_string(other) + "/repair");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":"Directory path does not exist"})");
  EXPECT_NE(f.file_path(other, record), "<gone>");

  r = f.post("/api/directories/99/repair");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Directory not found"})");
  // An unknown id has to be refused before its database is opened, since opening would leave an
  // empty "99.db" behind.
  EXPECT_FALSE(fs::exists(f.primary().directory_dbs.directories_dir() / "99.db"));
}

}  // namespace
}  // namespace varnica::services::directories::maintenance
