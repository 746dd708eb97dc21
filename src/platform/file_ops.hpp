// Moving media files without ever replacing one: a rename that refuses an existing target
// (renameat2 with RENAME_NOREPLACE, else link and unlink), and across file systems a copy
// into a hidden sibling of the target, synced, then renamed into place the same way. The
// functions block on the file system and are safe from any thread.
#pragma once
#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace varnica::platform {

enum class MoveFailure {
  TargetExists,      // something already has the target's name; nothing changed
  CopyFailed,        // the rename failed and so did the copy; nothing is left at the target
  SourceNotRemoved,  // copied, but the source could not be deleted; the copy was removed
};

struct MoveError {
  MoveFailure kind = MoveFailure::CopyFailed;
  std::string message;  // the operating system's text
};

// Renames `from` to `to` unless `to` exists. A failure other than TargetExists carries the
// rename's error text and leaves both names as they were.
Result<void, MoveError> rename_no_replace(const std::filesystem::path& from,
                                          const std::filesystem::path& to);

// rename_no_replace between names relative to open folders (AT_FDCWD for the current one);
// a link at `from` is renamed itself, never followed.
Result<void, MoveError> rename_no_replace_at(int from_dir, const char* from, int to_dir,
                                             const char* to);

// Moves the file: rename_no_replace, and when the rename fails for another reason (another
// file system), a copy through a hidden sibling temporary file of `to`, synced, renamed into
// place without replacing, then the deletion of `from`. Never replaces an existing `to`, and a
// failed move leaves `from` where it was and nothing at `to`.
Result<void, MoveError> move_file_no_replace(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

// Puts `replacement` under `target` and the target's previous content under `displaced` (a
// fresh name beside it). Where the file system can, one atomic exchange of the two names
// (renameat2 RENAME_EXCHANGE) then the rename of the old content to `displaced`, undone by a
// second exchange when that rename fails, so `target` always names a file. Elsewhere two
// renames: `target` to `displaced`, then `replacement` to `target`; when the second fails the
// target's name is empty until the caller moves `displaced` back. The error is the system's text.
Result<void, std::string> exchange_into_place(const std::filesystem::path& target,
                                              const std::filesystem::path& replacement,
                                              const std::filesystem::path& displaced);

// Whether exchange_into_place may use the atomic exchange; tests turn it off to run the
// two-rename form on any file system.
void set_atomic_exchange_allowed(bool allowed);

// Renames `from` over `to` (replacing it), then syncs the folder so the rename is on disk.
Result<void, std::string> replace_file_durably(const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// The mode a file the user creates gets: 0666 less the process umask, as the kernel reports
// it (/proc/self/status); 0600 where it does not, so no file is made wider than intended.
// Reading it leaves the umask alone, unlike umask(2), so other threads are not disturbed.
unsigned new_file_mode();

// Lets result<void, MoveError> exist; never thrown on purpose.
[[noreturn]] void throw_exception_from_error(const MoveError& e, const boost::source_location& loc);

}  // namespace varnica::platform
