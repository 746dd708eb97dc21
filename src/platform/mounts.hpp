// Which mounted file system holds a path, and whether it is there now. On Linux an unplugged
// disk or an unmounted share leaves its mount-point folder behind, so "does a folder above
// the file exist" cannot tell a deleted file from an absent drive; the mount table can.
// Thread-safe; the system table is re-read at most once per second.
#pragma once
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace varnica::platform {

struct MountOf {
  std::filesystem::path mount_point;  // the longest known mount point above the path ("/" at worst)
  bool mounted = true;                // whether that mount point is mounted now
};

class MountTable {
 public:
  // Mount points are those of `mountinfo` (the /proc/self/mountinfo format) now mounted,
  // plus those named in `fstab` (noauto entries included) and any seen mounted earlier.
  void update(std::string_view mountinfo, std::string_view fstab);

  // Makes `mount_point` known as if it had been seen mounted: the mount point a watched folder
  // was found on in an earlier run, so that once unplugged it reads as not mounted.
  void remember(const std::filesystem::path& mount_point);

  // The mount that holds `path` (an absolute, lexically normal path).
  MountOf mount_of(const std::filesystem::path& path) const;

  // The table of this machine, refreshed from /proc/self/mountinfo and /etc/fstab when
  // older than a second.
  static MountTable& system();
  // mount_of on the refreshed system table; `reread` re-reads it now, for a decision that
  // must not rest on a table up to a second old.
  static MountOf system_mount_of(const std::filesystem::path& path, bool reread = false);

 private:
  mutable std::mutex mu_;
  std::set<std::string> mounted_;
  std::set<std::string> known_;
  std::chrono::steady_clock::time_point refreshed_{};
};

// True when the drive or share of `path` is present: its mount is mounted (by the table as
// it is now) and some folder at or above the path exists.
bool is_drive_online(const std::filesystem::path& path);

}  // namespace varnica::platform
