/*
 * Checks how a path is classed as available, missing or on an offline drive, using only the file
 * system and no database. When the path itself is absent, the nearest existing folder above it
 * decides between the last two.
 */
#include "services/file_tracker.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace varnica::services {
namespace {
namespace fs = std::filesystem;

TEST(FileAvailability, ClimbsToTheNearestExistingFolder) {
  test::TempDir dir;
  fs::path file = dir.write("a/b.png", "x");
  fs::create_directory_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string path;
    FileStatus want;
  };
  // For gone/deeper/c.png the climb passes two absent folders and stops at the temporary one, so
  // the file is missing. A link without a target counts as absent too. The bare relative name has
  // no folder part to climb to, hence offline.
  const Case cases[] = {
      {file.string(), FileStatus::Available},
      {(dir / "a").string(), FileStatus::Available},
      {(dir / "a/gone.png").string(), FileStatus::Missing},
      {(dir / "gone/deeper/c.png").string(), FileStatus::Missing},
      {(dir / "dangling").string(), FileStatus::Missing},
      {"no-such-file-in-cwd.png", FileStatus::DriveOffline},
  };
  for (const auto& c : cases) EXPECT_EQ(check_file_availability(c.path), c.want) << c.path;
  EXPECT_EQ(file_status_text(FileStatus::DriveOffline), "drive_offline");
}

// An unmounted drive leaves its mount-point folder behind: its files are offline, not gone.
TEST(FileAvailability, FilesOfAnUnmountedFileSystemAreOffline) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  test::TempDir dir;
  fs::path point = dir / "drive";
  fs::create_directory(point);
  ASSERT_EQ(mount("varnica-test", point.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  fs::path file = point / "pics/a.png";
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << "x"; }

  EXPECT_EQ(check_file_availability(file.string()), FileStatus::Available);
  EXPECT_EQ(check_file_availability((point / "pics/gone.png").string()), FileStatus::Missing);

  // The file stream above is closed by its own block, since an open file would make the unmount
  // fail as busy.
  ASSERT_EQ(umount(point.c_str()), 0) << std::strerror(errno);
  // Proves the folder survived, so the offline result below comes from the lost mount.
  ASSERT_TRUE(fs::is_directory(point));
  EXPECT_EQ(check_file_availability(file.string()), FileStatus::DriveOffline);
}

}  // namespace
}  // namespace varnica::services
