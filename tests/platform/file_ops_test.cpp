// Moves that never replace a file, within one file system and across two.
#include "platform/file_ops.hpp"

#include "support/image_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace varnica::platform {
namespace {

namespace fs = std::filesystem;

// Counts direct children only, hidden names included, so a leftover temporary file would raise the
// number.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(FileOps, MovesNeverReplaceAnExistingFile) {
  test::TempDir dir;
  test::write_file(dir / "a.png", "a");
  test::write_file(dir / "b.png", "b");
  // Both files hold different text, so the reads below can tell a refused move from one that
  // overwrote b.png or lost a.png.
  auto refused = move_file_no_replace(dir / "a.png", dir / "b.png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MoveFailure::TargetExists);
  EXPECT_EQ(test::read_file(dir / "a.png"), "a");
  EXPECT_EQ(test::read_file(dir / "b.png"), "b");

  ASSERT_TRUE(move_file_no_replace(dir / "a.png", dir / "c.png"));
  EXPECT_FALSE(fs::exists(dir / "a.png"));
  EXPECT_EQ(test::read_file(dir / "c.png"), "a");
  EXPECT_FALSE(move_file_no_replace(dir / "gone.png", dir / "d.png"));
  // Left are b.png and c.png: the failed move of a missing source must not leave a d.png behind.
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(FileOps, AcrossFileSystemsACopyIsPlacedWithoutReplacing) {
  test::TempDir here;
  struct stat a {}, b {};
  const fs::path shm = "/dev/shm";
  // Equal device numbers would mean one file system, where a plain rename does the job and the
  // copy is never exercised. The stat calls come first because st_dev means nothing if they fail.
  if (::stat(here.path().c_str(), &a) != 0 || ::stat(shm.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "needs /dev/shm on a file system of its own";
  }
  // Lies outside the folder that here manages, which is why the test removes it itself at the end.
  const fs::path there = shm / here.path().filename();
  fs::create_directories(there);
  test::write_file(here / "clip.mp4", std::string(200000, 'v'));
  test::write_file(here / "other.mp4", "o");
  test::write_file(there / "taken.mp4", "t");

  ASSERT_TRUE(move_file_no_replace(here / "clip.mp4", there / "clip.mp4"));
  EXPECT_FALSE(fs::exists(here / "clip.mp4"));
  EXPECT_EQ(test::read_file(there / "clip.mp4"), std::string(200000, 'v'));
  auto refused = move_file_no_replace(here / "other.mp4", there / "taken.mp4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MoveFailure::TargetExists);
  EXPECT_EQ(test::read_file(there / "taken.mp4"), "t");
  EXPECT_TRUE(fs::exists(here / "other.mp4"));
  // Expected are clip.mp4, which was moved in, and taken.mp4, which was there before.
  EXPECT_EQ(entries(there), 2u) << "no temporary file is left";
  fs::remove_all(there);
}

}  // namespace
}  // namespace varnica::platform
