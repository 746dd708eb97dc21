/*
 * Moves a file to a free name by the cheapest way that works: a no-replace rename, then a hard
 * link with removal of the source, then a synced copy with removal of the source. Each way claims
 * the target name in one system call that fails if it exists, so there is no gap between checking
 * and taking it. A taken name leads to the next numbered one, and a fallback once chosen stays in
 * use for later names.
 */
#include "services/directories/maintenance/file_move.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include "core/errno_text.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace varnica::services::directories::maintenance {
namespace fs = std::filesystem;

namespace {

// Free names tried before giving up on a destination.
constexpr int kMaxNameAttempts = 10000;

// Taken makes the caller try the next name; Failed ends the move.
enum class Step { Done, Taken, Failed };

// Copies `source` to a new file `destination` (never an existing one) and syncs it.
Step copy_exclusive(const fs::path& source, const fs::path& destination, std::string& error) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = errno_text(errno);
    return Step::Failed;
  }
  struct stat st;
  const mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
  // O_EXCL makes the open fail with EEXIST instead of opening a present file. The process umask
  // may still clear bits of `mode`.
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(in);
    if (err == EEXIST) return Step::Taken;
    error = errno_text(err);
    return Step::Failed;
  }
  char buffer[1 << 16];
  bool ok = true;
  while (ok) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A write may take fewer bytes than asked: after 40000 of 65536, the next round writes the
    // remaining 25536.
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        ok = false;
      else
        done += w;
    }
  }
  // The caller removes the source after Done, so the data must be on disk by then.
  if (ok && ::fsync(out) != 0) ok = false;
  if (!ok) error = errno_text(errno);
  ::close(in);
  // Closing can report a late write error; it is recorded only when no earlier one was.
  if (::close(out) != 0 && ok) {
    ok = false;
    error = errno_text(errno);
  }
  if (!ok) {
    ::unlink(destination.c_str());  // a partial copy is no copy
    return Step::Failed;
  }
  return Step::Done;
}

}  // namespace

fs::path numbered_name(const fs::path& path, int n) {
  const std::string name = path.filename().string();
  const std::string ext = path.extension().string();
  // Only the last extension is split off: "a.tar.gz" with 2 becomes "a.tar (2).gz", and ".bashrc"
  // becomes ".bashrc (2)".
  const std::string stem = name.substr(0, name.size() - ext.size());
  return path.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
}

MoveOutcome move_without_replacing(const fs::path& source, const fs::path& destination) {
  MoveOutcome outcome;
  bool use_copy = false;
  bool use_link = false;
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    // The first attempt is the plain name and the second "(2)", so no "(1)" is made.
    const fs::path target = attempt == 1 ? destination : numbered_name(destination, attempt);
    if (!use_copy && !use_link) {
      if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        outcome.destination = target;
        return outcome;
      }
      const int err = errno;
      if (err == EEXIST) continue;
      // Stays set even when a fallback then succeeds, so success is told by `destination`, not by
      // an empty error.
      if (outcome.rename_error.empty()) outcome.rename_error = errno_text(err);
      // A file system without the no-replace flag still refuses a link over a file.
      if (err == EINVAL || err == ENOSYS)
        use_link = true;
      else
        use_copy = true;
    }
    if (use_link) {
      if (::link(source.c_str(), target.c_str()) == 0) {
        if (::unlink(source.c_str()) == 0) {
          outcome.destination = target;
          return outcome;
        }
        outcome.fallback_error = errno_text(errno);
        ::unlink(target.c_str());  // the source stays the one copy
        return outcome;
      }
      if (errno == EEXIST) continue;
      // Any other link failure turns to copying, for this same target.
      use_link = false;
      use_copy = true;
    }
    switch (copy_exclusive(source, target, outcome.fallback_error)) {
      case Step::Taken:
        // Continues the for loop, not the switch, and so goes to the next name.
        continue;
      case Step::Failed:
        return outcome;
      case Step::Done:
        break;
    }
    if (::unlink(source.c_str()) != 0) {
      outcome.fallback_error = errno_text(errno);
      outcome.copy_kept = true;
      return outcome;
    }
    outcome.destination = target;
    return outcome;
  }
  outcome.fallback_error = "no free name for " + destination.string();
  return outcome;
}

}  // namespace varnica::services::directories::maintenance
