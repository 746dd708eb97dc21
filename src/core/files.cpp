/*
 * Replaces files through a synced temporary sibling and a rename, hands out per-path locks, and
 * makes names for temporary and displaced files. Writing does not take the lock itself: a caller
 * doing a read-modify-write must hold lock_file() across the whole cycle.
 */
#include "core/files.hpp"

#include "core/crypto.hpp"
#include "core/utf8.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnica {
namespace fs = std::filesystem;

namespace {

Error errno_error(std::string_view what, const fs::path& p, int err) {
  return Error::io(fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
}

// Writes all of `content`, retrying short writes and EINTR.
bool write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

Result<void> sync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_error("Failed to open folder", folder, errno);
  int rc = ::fsync(fd);
  // Saved at once, because close() may overwrite errno.
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (rc != 0 && err != EINVAL && err != ENOTSUP)
    return errno_error("Failed to sync folder", folder, err);
  return ok();
}

}  // namespace

Result<void> write_file_atomically(const fs::path& file, std::string_view content,
                                   std::optional<fs::perms> mode) {
  // A bare file name has no parent, and opening an empty path would fail; the temporary must also
  // share the target's folder so that the rename stays within one file system.
  fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  // A random name: a temporary left by a killed run can never block a later one, even one
  // that got the same process id (usual in a container).
  const auto uuid = random_uuid_v4();
  if (!uuid) return Error::io("Failed to make a temporary name for " + file.string());
  const std::string name = file.filename().string();
  fs::path tmp =
      folder /
      fmt::format(".{}.{}.tmp", name.empty() || !is_valid_utf8(name) ? "secret" : name, *uuid);

  // O_EXCL refuses an existing name, symbolic links included, instead of writing through it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno_error("Failed to create", tmp, errno);

  // The error number comes in as an argument, so it is read before close() and unlink() can change
  // errno.
  auto fail = [&](std::string_view what, const fs::path& p, int err) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return errno_error(what, p, err);
  };

  if (!mode) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) mode = static_cast<fs::perms>(st.st_mode & 07777);
  }
  // Set before any content is written, so the data is never readable under a wider mode; unlike
  // open(), fchmod() ignores the umask.
  if (mode && ::fchmod(fd, static_cast<mode_t>(*mode)) != 0)
    return fail("Failed to set mode of", tmp, errno);
  if (!write_all(fd, content)) return fail("Failed to write", tmp, errno);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("Failed to sync", tmp, errno);
  int rc = ::close(fd);
  // Keeps fail() from closing the number again, which another thread may have been given by now.
  fd = -1;
  if (rc != 0) return fail("Failed to close", tmp, errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail("Failed to replace", file, errno);
  return sync_folder(folder);
}

std::unique_lock<std::mutex> lock_file(const fs::path& file) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path key = fs::absolute(file, ec);
  if (ec) key = file;
  // Makes "a/./b" and "a/b" share one lock. Symbolic links are not resolved, so two links to one
  // file get separate locks.
  key = key.lexically_normal();
  std::mutex* m;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // Locked after the registry is released, so waiting for one file does not block callers of
  // others. The pointer stays valid because entries are never erased.
  return std::unique_lock<std::mutex>(*m);
}

std::string utc_file_stamp(std::chrono::system_clock::time_point t) {
  // Cut to whole seconds, since fmt would otherwise print a fraction for %S.
  return fmt::format("{:%Y%m%dT%H%M%SZ}", std::chrono::time_point_cast<std::chrono::seconds>(t));
}

std::string unique_temp_name(std::string_view prefix, std::string_view suffix) {
  static std::atomic<std::int64_t> last{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t nanos = 0;
  if (since >= std::chrono::nanoseconds::zero() &&
      since <= std::chrono::duration_cast<std::chrono::system_clock::duration>(
                   std::chrono::nanoseconds::max())) {
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  }
  std::int64_t previous = last.load();
  std::int64_t chosen;
  // Takes the clock or one past the last value, whichever is larger: with 100 handed out and a
  // clock at 90, the result is 101. A failed exchange reloads the previous value and tries again.
  do {
    chosen = std::max(nanos, previous + 1);
  } while (!last.compare_exchange_weak(previous, chosen));
  return fmt::format("{}{}-{}{}", prefix, ::getpid(), chosen, suffix);
}

void remove_quietly(const fs::path& file) {
  // The error_code overload reports failure without throwing; a missing file is not an error to
  // it.
  std::error_code ec;
  fs::remove(file, ec);
}

}  // namespace varnica
