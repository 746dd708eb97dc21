/*
 * Tests the two requests that compare recorded files with the disk: one verifies a directory and
 * reports counts, the other removes the records of missing files. The first test shows both
 * forgetting files that are really gone. The second mounts and unmounts a small file system to
 * show that files on an absent drive are kept.
 */
#include "services/directories/maintenance/verification.hpp"

#include "fixture.hpp"
#include "platform/mounts.hpp"
#include "support/image_fixture.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace varnica::services::directories::maintenance {
namespace {

namespace fs = std::filesystem;

TEST(DirectoryVerification, VerifyAndCleanForgetMissingFiles) {
  test::MaintenanceFixture f;
  const fs::path root = f.tree / "pics_%ü";
  const auto dir = f.add_directory(root);
  test::write_file(root / "here.png", "a");
  // One image with a present and a missing file: the missing record goes, while the image and its
  // thumbnail stay.
  const auto shared = f.add_image(dir, 1);
  f.add_file(dir, shared, root / "here.png");
  f.add_file(dir, shared, root / "gone.png");
  f.add_file(dir, f.add_image(dir, 2), root / "lost.png");

  auto r = f.post("/api/directories/1/verify");
  ASSERT_EQ(r.status, 200) << r.body;
  // "gone.png" and "lost.png" are deleted, "here.png" is verified. The second image loses its only
  // file and goes too, which leaves one image.
  EXPECT_EQ(r.body, R"({"deleted":2,"directory_id":1,"drive_offline":0,"verified":1})");
  EXPECT_TRUE(fs::exists(f.thumbnail(1)));  // its image keeps a file
  EXPECT_EQ(f.count(dir, "SELECT COUNT(*) FROM images"), 1);

  f.add_file(dir, shared, root / "also-gone.png");
  r = f.post("/api/directories/1/clean-deleted");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"directory_id":1,"message":"Removed 1 records for missing files","removed":1})");
  EXPECT_EQ(f.count(dir, "SELECT COUNT(*) FROM image_files"), 1);

  for (const char* route : {"verify", "clean-deleted"}) {
    r = f.post(std::string("/api/directories/42/") + route);
    EXPECT_EQ(r.status, 404) << route;
    EXPECT_EQ(r.body, R"({"detail":"Directory not found"})");
  }
  EXPECT_FALSE(fs::exists(f.primary().directory_dbs.directories_dir() / "42.db"));
}

// A drive that is not connected leaves its mount point behind; its files are kept.
TEST(DirectoryVerification, AnUnpluggedDriveIsNeverEmptied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  test::MaintenanceFixture f;
  const fs::path point = f.tree / "drive";
  fs::create_directories(point);
  ASSERT_EQ(::mount("varnica-test", point.c_str(), "tmpfs", 0, "size=1m"), 0)
      << std::strerror(errno);
  // Reading the mount table now records that a drive was mounted here; after the unmount, the
  // empty folder alone would look like an ordinary one.
  platform::MountTable::system_mount_of(point, /*reread=*/true);  // seen while mounted
  test::write_file(point / "pics" / "a.png", "a");
  const auto dir = f.add_directory(point / "pics");
  f.add_file(dir, f.add_image(dir, 1), point / "pics" / "a.png");
  // The files of a tmpfs vanish with the unmount, so "a.png" is missing from here on.
  ASSERT_EQ(::umount(point.c_str()), 0) << std::strerror(errno);
  fs::create_directories(point / "pics");  // the empty folder where the drive was

  auto r = f.post("/api/directories/1/clean-deleted");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":"Directory path does not exist"})");
  r = f.post("/api/directories/1/verify");
  // Cleaning refuses outright, whereas verifying succeeds and marks the record as offline, so
  // nothing is counted as deleted.
  EXPECT_EQ(r.body, R"({"deleted":0,"directory_id":1,"drive_offline":1,"verified":0})");
  EXPECT_EQ(f.count(dir, "SELECT COUNT(*) FROM image_files WHERE file_status = 'drive_offline'"),
            1);
}

}  // namespace
}  // namespace varnica::services::directories::maintenance
