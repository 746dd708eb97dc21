#include "platform/mounts.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::platform {
namespace {

constexpr const char* kMountinfo =
    "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
    "30 22 8:17 / /media/usb\\040disk rw - vfat /dev/sdb1 rw\n"
    "31 22 0:40 / /mnt/share rw - cifs //nas/share rw\n";
constexpr const char* kFstab =
    "# <file system> <mount point> <type> <options>\n"
    "/dev/sda1 / ext4 defaults 0 1\n"
    "/dev/sdc1 /mnt/backup ext4 noauto 0 0\n"
    "/dev/sda2 none swap sw 0 0\n";

TEST(Mounts, LongestKnownMountPointDecides) {
  MountTable t;
  t.update(kMountinfo, kFstab);
  struct Case {
    const char* path;
    const char* mount;
    bool mounted;
  };
  const Case cases[] = {
      {"/home/me/a.png", "/", true},
      {"/media/usb disk/pics/a.png", "/media/usb disk", true},
      {"/mnt/share/x/y.jpg", "/mnt/share", true},
      {"/mnt/backup/a.png", "/mnt/backup", false},
      {"/mnt/backupx/a.png", "/", true},
  };
  for (const auto& c : cases) {
    auto m = t.mount_of(c.path);
    EXPECT_EQ(m.mount_point, c.mount) << c.path;
    EXPECT_EQ(m.mounted, c.mounted) << c.path;
  }

  // Unmounting the share keeps it known, so its files read as offline, not missing.
  t.update("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", kFstab);
  auto share = t.mount_of("/mnt/share/x/y.jpg");
  EXPECT_EQ(share.mount_point, "/mnt/share");
  EXPECT_FALSE(share.mounted);
}

// A table of a fresh start never saw the drive mounted: only a remembered mount point tells
// its empty folder from a folder on the root file system.
TEST(Mounts, ARememberedMountPointIsKnownWithoutHavingBeenSeen) {
  MountTable t;
  t.update("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "");
  EXPECT_EQ(t.mount_of("/media/stick/a.png").mount_point, "/");
  t.remember("/media/stick/");
  t.remember("relative/ignored");
  const auto m = t.mount_of("/media/stick/a.png");
  EXPECT_EQ(m.mount_point, "/media/stick");
  EXPECT_FALSE(m.mounted);
  EXPECT_EQ(t.mount_of("relative/ignored/a.png").mount_point, "/");
  t.update(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 22 8:33 / /media/stick rw - vfat /dev/sdc1 rw\n",
      "");
  EXPECT_TRUE(t.mount_of("/media/stick/a.png").mounted);
}

TEST(Mounts, DriveOnlineNeedsAnExistingAncestor) {
  test::TempDir dir;
  EXPECT_TRUE(is_drive_online(dir / "gone/deeper/file.png"));
  EXPECT_TRUE(is_drive_online(dir.path()));
}

}  // namespace
}  // namespace varnica::platform
