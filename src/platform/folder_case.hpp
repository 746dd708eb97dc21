// Whether names in a folder are told apart by case, and the process's open-file limit. Linux
// has no per-folder flag on most file systems: a folder is case-insensitive on ext4 (and f2fs)
// with the casefold attribute, and on vfat, exfat, NTFS and SMB mounts as a whole. Blocking
// calls, safe from any thread.
#pragma once
#include "core/result.hpp"

#include <cstdint>
#include <string>

namespace varnica::platform {

// The answer for a file system of type `fs_magic` (statfs's f_type) whose folder carries the
// inode flags `inode_flags` (FS_IOC_GETFLAGS; 0 when the file system has none): true when
// names differ by case.
bool case_sensitive_for(std::int64_t fs_magic, std::uint32_t inode_flags);

// The answer for the open folder `dir_fd`; the system's text when statfs or the flag query
// fails for another reason than a file system without inode flags.
Result<bool, std::string> folder_case_sensitive(int dir_fd);

// Raises the soft limit of open files to the hard limit (the program holds a database
// connection of every watched folder at once while it recounts tags); the limits before and
// after, or the system's text.
struct OpenFileLimit {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};
Result<OpenFileLimit, std::string> raise_open_file_limit();

}  // namespace varnica::platform
