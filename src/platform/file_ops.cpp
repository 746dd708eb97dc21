/*
 * Moves and replaces files with control over what happens to an existing target. Each operation
 * tries one kernel rename first and falls back to links, copies or several renames where that
 * fails or is not supported. Copied data is synced before it gets its final name, and folders are
 * synced after the names change. Undo steps save errno first, so the caller learns of the original
 * failure and not of the cleanup. The only shared state is the atomic switch for exchanges.
 */
#include "platform/file_ops.hpp"

#include "core/files.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace varnica::platform {
namespace fs = std::filesystem;

namespace {

MoveError failure(MoveFailure kind, int err) {
  return {kind, std::strerror(err)};
}

// Copies `from` into a new file `temp` (created exclusively) and syncs it; errno on failure.
int copy_synced(const fs::path& from, const fs::path& temp) {
  UniqueFd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return errno;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return errno;
  // The source's permission bits are requested, though the process umask still applies to them.
  UniqueFd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777)};
  if (out.fd < 0) return errno;
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest of the buffer is offered again.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
  if (::fsync(out.fd) != 0) return errno;
  // Closed by hand because close can report a write error that a destructor could not return. The
  // field is cleared first, so the descriptor is not closed twice.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return errno;
  return 0;
}

void sync_folder(const fs::path& folder) {
  // A bare file name has an empty parent path, which means the working directory.
  UniqueFd dir{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) (void)::fsync(dir.fd);  // some file systems cannot; the rename stands
}

}  // namespace

Result<void, MoveError> rename_no_replace_at(int from_dir, const char* from, int to_dir,
                                             const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS || err == ENOTSUP) {
    // A file system without the flag: a hard link refuses an existing name as well.
    if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
      // Between the link and this call the file has both names; removing the old one completes the
      // move.
      if (::unlinkat(from_dir, from, 0) == 0) return {};
      // The old name could not be removed, so the new link is taken back and the file keeps only
      // its first name.
      err = errno;
      ::unlinkat(to_dir, to, 0);
      return failure(MoveFailure::CopyFailed, err);
    }
    err = errno;
  }
  return failure(err == EEXIST ? MoveFailure::TargetExists : MoveFailure::CopyFailed, err);
}

Result<void, MoveError> rename_no_replace(const fs::path& from, const fs::path& to) {
  return rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

Result<void, MoveError> move_file_no_replace(const fs::path& from, const fs::path& to) {
  auto renamed = rename_no_replace(from, to);
  // An occupied target is final. Any other failure, such as a rename across file systems, goes on
  // to the copy.
  if (renamed || renamed.error().kind == MoveFailure::TargetExists) return renamed;

  // Placed in the target's folder so that the last step is a rename within one file system, and no
  // partial copy appears under the target's name.
  const fs::path temp =
      to.parent_path() / unique_temp_name("." + to.filename().string() + ".", ".part");
  if (const int err = copy_synced(from, temp); err != 0) {
    ::unlink(temp.c_str());
    return failure(MoveFailure::CopyFailed, err);
  }
  if (auto placed = rename_no_replace(temp, to); !placed) {
    ::unlink(temp.c_str());
    return placed;
  }
  // The new name is synced before the source is removed, so a crash in between leaves two copies
  // rather than none.
  sync_folder(to.parent_path());
  // If the source cannot be removed, the copy is deleted again, so a failed move does not leave a
  // duplicate.
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return failure(MoveFailure::SourceNotRemoved, err);
  }
  return {};
}

namespace {
std::atomic<bool> g_atomic_exchange{true};

bool exchange_unsupported(int err) {
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}
}  // namespace

// Turning this off sends exchange_into_place straight to its two-rename path, for the whole
// process.
void set_atomic_exchange_allowed(bool allowed) {
  g_atomic_exchange.store(allowed);
}

Result<void, std::string> exchange_into_place(const fs::path& target, const fs::path& replacement,
                                              const fs::path& displaced) {
  if (g_atomic_exchange.load()) {
    if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
        0) {
      // After the exchange the name `replacement` holds the old content, which now moves on to
      // `displaced`.
      if (auto moved = rename_no_replace(replacement, displaced); !moved) {
        // Put both names back as they were, so the caller's guard of `replacement` never
        // deletes the only copy of the previous content.
        (void)::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
        return moved.error().message;
      }
      sync_folder(target.parent_path());
      return {};
    }
    // Only a missing feature leads to the fallback; a real failure is reported at once.
    if (!exchange_unsupported(errno)) return std::string(std::strerror(errno));
  }
  // The old content must leave first, because the second rename refuses an occupied name. Between
  // the two, `target` does not exist.
  if (auto moved = rename_no_replace(target, displaced); !moved) return moved.error().message;
  if (auto moved = rename_no_replace(replacement, target); !moved) return moved.error().message;
  sync_folder(target.parent_path());
  return {};
}

Result<void, std::string> replace_file_durably(const fs::path& from, const fs::path& to) {
  // Unlike the moves above, rename overwrites an existing target, in one atomic step.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::string(std::strerror(errno));
  sync_folder(to.parent_path());
  return {};
}

unsigned new_file_mode() {
  // Read from /proc because umask() can only report the mask by changing it, which would affect
  // other threads creating files.
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return 0600;
  unsigned mask = 0;
  bool found = false;
  char line[256];
  while (!found && std::fgets(line, sizeof line, status)) {
    found = std::sscanf(line, "Umask: %o", &mask) == 1;
  }
  std::fclose(status);
  // A mask of 022 gives 0644. When the mask is unknown, the file is kept to its owner.
  return found ? 0666u & ~mask : 0600u;
}

// Boost.System's result finds this function through the namespace of the error type when value()
// is called on a failed result, so it must keep this name and signature.
void throw_exception_from_error(const MoveError& e, const boost::source_location&) {
  throw std::runtime_error("unexpected file move failure: " + e.message);
}

}  // namespace varnica::platform
