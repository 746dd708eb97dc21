/*
 * Takes a single sidecar from disk to database, working on names relative to an open folder
 * handle. import_sidecar opens the folder, gets a snapshot from open_sidecar_safely, parses it and
 * imports the tags into the group's targets. In absorb mode it then renames the file to a claim
 * name, reads it again and deletes it only if it still equals the snapshot. Otherwise
 * restore_same_stem_name tries to bring the old name back, falling back on write_sidecar_file when
 * a hard link cannot be made.
 */
#include "services/wd14/sidecar_files.hpp"

#include "core/crypto.hpp"
#include "core/errno_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/file_ops.hpp"
#include "services/wd14/paths.hpp"
#include "services/wd14/resolve.hpp"
#include "services/wd14/tag_import.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace varnica::services::wd14 {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOpenRefused = "Could not open sidecar safely: ";
constexpr std::string_view kTempAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTempAttempts = 65536;

// Six picks from 62 characters give about 56.8 billion names. Uniqueness does not rest on that:
// write_sidecar_file creates with O_EXCL and asks for another name on a clash.
std::string temp_name() {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kTempAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kTempAlphabet[pick(random)];
  return name;
}

std::string at_path(int err, const SidecarFolder& folder, const std::string& name) {
  return errno_text(err) + " at path " + quoted_literal((folder.path / name).native());
}

bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    // write may take fewer bytes than offered: of 10 bytes, a return of 4 leaves 6 for the next
    // round. An interrupted call is repeated unchanged.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The claim name of absorb: ".{name}.{uuid}.absorbing".
std::optional<std::string> claim_name(const std::string& name) {
  const auto uuid = random_uuid_v4();
  if (!uuid) return std::nullopt;
  const std::string shown =
      name.empty() || !is_valid_utf8(name) ? std::string("sidecar.txt") : name;
  return "." + shown + "." + *uuid + ".absorbing";
}

SidecarResult finished(const SidecarGroup& group, SidecarStatus status, std::uint64_t parsed,
                       std::uint64_t added, std::optional<std::string> error = std::nullopt) {
  SidecarResult r = result_for(group, status, std::move(error));
  r.tags_parsed = parsed;
  r.tags_added = added;
  return r;
}

}  // namespace

Result<std::set<std::string>, std::string> parse_wd14_tags(std::string_view bytes) {
  // A byte-order mark some editors put first would otherwise join the first name.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) return std::string("Sidecar is not valid UTF-8");
  std::set<std::string> names;
  // Takes one comma-separated piece per round; with no comma left, substr up to npos yields the
  // rest. "Solo, ,solo,1girl" gives 1girl and solo: the blank piece is skipped and the lowercased
  // duplicates merge. An empty file gives an empty set, not an error.
  while (true) {
    const std::size_t comma = bytes.find(',');
    const std::string_view piece = trim_unicode_space(bytes.substr(0, comma));
    if (!piece.empty()) {
      if (has_control_character(piece))
        return std::string("Tags may not contain control characters");
      std::string name = unicode_lower(piece);
      // Measured after lowercasing, which can change the byte length of some letters.
      if (name.size() > kMaxTagBytes)
        return fmt::format("Tag exceeds the {}-byte limit", kMaxTagBytes);
      names.insert(std::move(name));
      // Checked on the set, so repeated tags do not use up the limit.
      if (names.size() > kMaxSidecarTags)
        return fmt::format("Sidecar exceeds the {}-tag limit", kMaxSidecarTags);
    }
    if (comma == std::string_view::npos) break;
    bytes.remove_prefix(comma + 1);
  }
  return names;
}

Result<SidecarFolder, int> open_sidecar_folder(const fs::path& sidecar_path) {
  const fs::path parent = sidecar_path.parent_path();
  // A bare file name has no parent to open; import_sidecar treats ENOENT as a skipped sidecar.
  if (parent.empty()) return ENOENT;
  platform::UniqueFd fd{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0) return errno;
  return SidecarFolder{std::move(fd), parent};
}

Result<bool, std::string> folder_inside_roots(const SidecarFolder& folder,
                                              const std::vector<MediaTarget>& targets) {
  // The handle's own real path: what the folder's name points at now does not matter.
  auto real = real_path(fs::path("/proc/self/fd") / std::to_string(folder.fd.fd));
  if (!real) return real.error();
  // One folder serves the whole group, so it has to lie inside the root of each target; the first
  // miss decides.
  for (const auto& t : targets) {
    if (!path_inside(*real, t.registered_root)) return false;
  }
  return true;
}

std::uint64_t modified_nanos(const struct stat& st) {
  // A time before 1970 would wrap to a huge unsigned value, so it becomes 0. Otherwise 2 s and 5
  // ns give 2,000,000,005.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

SidecarOpen open_sidecar_safely(const SidecarFolder& folder, const std::string& name,
                                const std::vector<MediaTarget>& targets) {
  const auto refused = [](std::string text) {
    return SidecarOpen(SidecarRefusal{std::move(text)});
  };
  struct stat before {};
  if (::fstatat(folder.fd.fd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return SidecarMissing{};
    return refused(std::string(kOpenRefused) + errno_text(errno));
  }
  if (S_ISLNK(before.st_mode)) return refused(std::string(kOpenRefused) + "sidecar is a symlink");
  // O_NOFOLLOW makes the open fail with ELOOP if a link took the name since the check above, and
  // O_NONBLOCK keeps a named pipe from blocking the call until a writer appears.
  platform::UniqueFd fd{::openat(folder.fd.fd, name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (fd.fd < 0) {
    if (errno == ENOENT) return SidecarMissing{};
    if (errno == ELOOP) return refused(std::string(kOpenRefused) + "sidecar is a symlink");
    return refused(std::string(kOpenRefused) + errno_text(errno));
  }
  struct stat opened {};
  if (::fstat(fd.fd, &opened) != 0)
    return refused("Could not inspect opened sidecar: " + errno_text(errno));
  if (!S_ISREG(opened.st_mode)) return refused(std::string(kNotRegularSidecar));
  struct stat after {};
  // The name is looked up again and must still lead to the opened file: same device and inode,
  // with size and modification time unchanged.
  if (::fstatat(folder.fd.fd, name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) {
    return refused("Could not inspect sidecar path: " + errno_text(errno));
  }
  if (S_ISLNK(after.st_mode) || after.st_dev != opened.st_dev || after.st_ino != opened.st_ino ||
      after.st_size != opened.st_size || modified_nanos(after) != modified_nanos(opened)) {
    return refused("Sidecar changed or became a symlink while it was opened");
  }
  auto inside = folder_inside_roots(folder, targets);
  if (!inside) return refused("Could not resolve sidecar: " + inside.error());
  if (!*inside) return refused("Sidecar path escapes a registered directory");

  SidecarSnapshot snapshot;
  // One byte above the limit, so reaching the cap proves the file too long, while a file of
  // exactly the limit passes.
  const std::size_t cap = kMaxSidecarBytes + 1;
  snapshot.bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(opened.st_size), cap));
  std::size_t got = 0;
  while (got < cap) {
    // st_size is just a first guess. A 100-byte file fills its 100-byte buffer, which then grows
    // to 4096 (or the cap, if smaller) so that the next read can return 0 and end the loop.
    if (got == snapshot.bytes.size())
      snapshot.bytes.resize(std::min(cap, std::max<std::size_t>(got * 2, 4096)));
    const ssize_t n = ::read(fd.fd, snapshot.bytes.data() + got, snapshot.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused("Could not read sidecar: " + errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  snapshot.bytes.resize(got);
  if (got == cap)
    return refused(fmt::format("Sidecar exceeds the {}-byte limit", kMaxSidecarBytes));
  snapshot.size = static_cast<std::uint64_t>(opened.st_size);
  snapshot.modified = modified_nanos(opened);
  return snapshot;
}

Result<WriteOutcome, std::string> write_sidecar_file(const SidecarFolder& folder,
                                                     const std::string& name,
                                                     std::string_view bytes, bool overwrite,
                                                     std::uint64_t expected_dir_modified,
                                                     std::uint64_t expected_dir_size) {
  const int dir = folder.fd.fd;
  struct stat st {};
  // Early way out when the name is taken, even by a dangling link. A file that appears after this
  // check is still met by the rename below.
  if (!overwrite && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return WriteOutcome::KeptExisting;
  // Has to come before the temporary file is made, because creating an entry changes the folder's
  // own modification time.
  if (::fstat(dir, &st) != 0) return errno_text(errno);
  if (static_cast<std::uint64_t>(st.st_size) != expected_dir_size ||
      modified_nanos(st) != expected_dir_modified) {
    return std::string("sidecar directory changed after validation");
  }
  std::string temp;
  platform::UniqueFd out;
  // Only a name clash is retried; any other error ends the call. The process umask narrows mode
  // 0666.
  for (int attempt = 0; out.fd < 0; ++attempt) {
    if (attempt == kTempAttempts) return std::string("too many temporary files exist");
    temp = temp_name();
    out.fd = ::openat(dir, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out.fd < 0 && errno != EEXIST) return at_path(errno, folder, temp);
  }
  // The steps run in a lambda so that each early return in it still passes the cleanup of the
  // temporary file below.
  const auto outcome = [&]() -> Result<WriteOutcome, std::string> {
    int err = 0;
    if (!write_all(out.fd, bytes, err)) return at_path(err, folder, temp);
    // Synced before the rename, so that after a crash the final name does not stand for content
    // that had not reached the disk.
    if (::fsync(out.fd) != 0) return errno_text(errno);
    // The handle gives up the descriptor so that it is closed once, here, where a failed close can
    // still stop the rename.
    const int fd = out.release();
    if (::close(fd) != 0) return errno_text(errno);
    // Content is complete before it gets its final name, so a reader does not meet a half-written
    // file. Without overwrite, a name taken in the meantime stays untouched and yields
    // KeptExisting.
    if (overwrite) {
      if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return errno_text(errno);
    } else if (auto placed = platform::rename_no_replace_at(dir, temp.c_str(), dir, name.c_str());
               !placed) {
      if (placed.error().kind == platform::MoveFailure::TargetExists)
        return WriteOutcome::KeptExisting;
      return placed.error().message;
    }
    (void)::fsync(dir);  // the rename on disk too; a folder that cannot be synced keeps it anyway
    return WriteOutcome::Written;
  }();
  // After a successful rename the temporary name is gone, so it is removed only in the other
  // outcomes.
  if (!outcome || *outcome != WriteOutcome::Written) ::unlinkat(dir, temp.c_str(), 0);
  return outcome;
}

Result<void, std::string> restore_same_stem_name(const SidecarFolder& folder,
                                                 const std::string& claimed,
                                                 const std::string& name,
                                                 const std::string* bytes) {
  const int dir = folder.fd.fd;
  const auto remove_claimed = [&]() -> Result<void, std::string> {
    if (::unlinkat(dir, claimed.c_str(), 0) != 0) return errno_text(errno);
    return {};
  };
  // linkat fails if the name exists, so a newer file there is not overwritten. On success both
  // names lead to one file, and dropping the claimed name completes the move.
  if (::linkat(dir, claimed.c_str(), dir, name.c_str(), 0) == 0) return remove_claimed();
  // Saved because the fstatat below may change errno.
  const int link_error = errno;
  struct stat st {};
  // A taken name ends the attempt and the claimed file stays. A free one means the link failed for
  // another reason, such as a file system without hard links, and a copy is tried.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return errno_text(link_error);
  if (!bytes) return std::string("sidecar bytes are unavailable for safe restoration");
  // The folder's state is read afresh because the rename to the claim name altered it, and
  // write_sidecar_file refuses on a difference.
  if (::fstat(dir, &st) != 0) return errno_text(errno);
  auto written = write_sidecar_file(folder, name, *bytes, false, modified_nanos(st),
                                    static_cast<std::uint64_t>(st.st_size));
  if (!written) return written.error();
  if (*written == WriteOutcome::KeptExisting)
    return std::string("same-stem sidecar already exists");
  // The claimed file goes last, once its content stands under the old name.
  return remove_claimed();
}

SidecarResult import_sidecar(const db::LibraryRegistry& registry, const SidecarGroup& group,
                             ImportMode mode, std::uint64_t& budget) {
  auto folder = open_sidecar_folder(group.sidecar_path);
  if (!folder) {
    if (folder.error() == ENOENT || folder.error() == ENOTDIR)
      return finished(group, SidecarStatus::SkippedMissing, 0, 0);
    return finished(group, SidecarStatus::FailedRead, 0, 0,
                    std::string(kOpenRefused) + errno_text(folder.error()));
  }
  const std::string name = group.sidecar_path.filename().native();
  const SidecarOpen opened = open_sidecar_safely(*folder, name, group.targets);
  if (std::holds_alternative<SidecarMissing>(opened))
    return finished(group, SidecarStatus::SkippedMissing, 0, 0);
  if (const auto* refusal = std::get_if<SidecarRefusal>(&opened)) {
    return finished(group, SidecarStatus::FailedRead, 0, 0, refusal->text);
  }
  const SidecarSnapshot& snapshot = std::get<SidecarSnapshot>(opened);
  const auto tags = parse_wd14_tags(snapshot.bytes);
  if (!tags) return finished(group, SidecarStatus::FailedRead, 0, 0, tags.error());
  const std::uint64_t parsed = tags->size();

  std::uint64_t added = 0;
  // Targets are imported in order and the first failure ends the loop, with committed rows still
  // counted. If the first target added 5 and the second fails after committing 2, the result
  // reports 7.
  for (const auto& target : group.targets) {
    auto library = selection_library(registry, target.library_id);
    if (!library)
      return finished(group, SidecarStatus::FailedDatabase, parsed, added, library.error().text());
    auto imported =
        import_wd14_tags(**library, target.directory_id, target.image_id, *tags, budget);
    if (!imported) {
      return finished(group, SidecarStatus::FailedDatabase, parsed,
                      added + imported.error().rows_committed, imported.error().error.text());
    }
    added += *imported;
  }
  if (mode == ImportMode::Import) return finished(group, SidecarStatus::Imported, parsed, added);

  const auto not_removed = [&](std::string why) {
    return finished(group, SidecarStatus::ImportedNotRemoved, parsed, added, std::move(why));
  };
  const auto claim = claim_name(name);
  if (!claim)
    return not_removed("Could not claim sidecar for removal: no random source for the claim name");
  // Renaming to a unique name first takes the file out of the way: one saved under the old name
  // from now on is a different file and is not deleted below.
  if (auto claimed = platform::rename_no_replace_at(folder->fd.fd, name.c_str(), folder->fd.fd,
                                                    claim->c_str());
      !claimed) {
    return not_removed("Could not claim sidecar for removal: " + claimed.error().message);
  }
  // Reads the claimed file again to catch an edit made between the snapshot and the rename; the
  // rename itself leaves size and modification time as they were.
  const SidecarOpen again = open_sidecar_safely(*folder, *claim, group.targets);
  const auto* now = std::get_if<SidecarSnapshot>(&again);
  if (now && *now == snapshot) {
    if (::unlinkat(folder->fd.fd, claim->c_str(), 0) == 0) {
      return finished(group, SidecarStatus::Absorbed, parsed, added);
    }
    // errno becomes text before the restoration, whose calls may overwrite it.
    std::string why = "Could not remove imported sidecar: " + errno_text(errno);
    if (auto restored = restore_same_stem_name(*folder, *claim, name, &snapshot.bytes); !restored) {
      why += "; restoring its same-stem name failed: " + restored.error();
    }
    return not_removed(std::move(why));
  }
  // The file no longer matches what was imported, so the bytes just read are passed on, not the
  // snapshot's. If the second read gave none, the null pointer leaves the hard link as the only
  // way back.
  if (auto restored = restore_same_stem_name(*folder, *claim, name, now ? &now->bytes : nullptr);
      !restored) {
    return not_removed(
        fmt::format("Sidecar changed after import and was preserved at {}; restoring its original "
                    "name failed: {}",
                    path_text(folder->path / *claim), restored.error()));
  }
  if (const auto* refusal = std::get_if<SidecarRefusal>(&again)) return not_removed(refusal->text);
  if (std::holds_alternative<SidecarMissing>(again))
    return not_removed("Sidecar disappeared while it was being removed");
  return not_removed("Sidecar changed after it was imported");
}

}  // namespace varnica::services::wd14
