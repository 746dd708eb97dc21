#include "platform/folder_case.hpp"

#include "core/errno_text.hpp"

#include <cerrno>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/vfs.h>

namespace varnica::platform {
namespace {

// statfs f_type values of the file systems that fold case for every folder.
constexpr std::int64_t kMsdosMagic = 0x4d44;  // vfat, msdos
constexpr std::int64_t kExfatMagic = 0x2011BAB0;
constexpr std::int64_t kNtfsMagic = 0x5346544e;  // ntfs, ntfs3
constexpr std::int64_t kNtfs3Magic = 0x7366746e;
constexpr std::int64_t kCifsMagic = 0xFF534D42;
constexpr std::int64_t kSmb2Magic = 0xFE534D42;
constexpr std::uint32_t kCasefoldFlag = 0x40000000;  // FS_CASEFOLD_FL

}  // namespace

bool case_sensitive_for(std::int64_t fs_magic, std::uint32_t inode_flags) {
  switch (fs_magic) {
    case kMsdosMagic:
    case kExfatMagic:
    case kNtfsMagic:
    case kNtfs3Magic:
    case kCifsMagic:
    case kSmb2Magic:
      return false;
    default:
      return (inode_flags & kCasefoldFlag) == 0;
  }
}

Result<bool, std::string> folder_case_sensitive(int dir_fd) {
  struct statfs fs {};
  if (::fstatfs(dir_fd, &fs) != 0) return errno_text(errno);
  // f_type is a signed word on some ABIs; the magic numbers are 32-bit.
  const auto magic = static_cast<std::int64_t>(static_cast<std::uint32_t>(fs.f_type));
  int flags = 0;
  if (::ioctl(dir_fd, FS_IOC_GETFLAGS, &flags) != 0) {
    const int err = errno;
    if (err != ENOTTY && err != ENOTSUP && err != EINVAL) return errno_text(err);
    flags = 0;  // no inode flags here: the file system's type decides
  }
  return case_sensitive_for(magic, static_cast<std::uint32_t>(flags));
}

Result<OpenFileLimit, std::string> raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno_text(errno);
  OpenFileLimit out{limit.rlim_cur, limit.rlim_max};
  // An unlimited hard limit still stops at the kernel's per-process maximum.
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
  if (limit.rlim_cur >= target) return out;
  limit.rlim_cur = target;
  out.after = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return errno_text(errno);
  return out;
}

}  // namespace varnica::platform
