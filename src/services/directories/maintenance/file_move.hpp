// Moving a file to a folder without ever replacing what is already there. Blocking; safe on
// any thread (two moves to the same place each end under a name of their own).
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace varnica::services::directories::maintenance {

struct MoveOutcome {
  // Where the file now lies; nothing when it was not moved.
  std::optional<std::filesystem::path> destination;
  // When not moved: the failure of the rename, then of the copy or the removal if any.
  std::string rename_error;
  std::string fallback_error;
  // The copy was made but the source could not be removed: both files exist.
  bool copy_kept = false;
};

// "name (n).ext" beside `path`: the n-th free name to try after `path` itself (n >= 2).
std::filesystem::path numbered_name(const std::filesystem::path& path, int n);

// Moves `source` to `destination`, or to the first free "name (n).ext" beside it when that is
// taken. A rename that cannot be made (another file system) becomes a copy, synced to disk
// before the source is removed; a failed removal keeps the copy.
MoveOutcome move_without_replacing(const std::filesystem::path& source,
                                   const std::filesystem::path& destination);

}  // namespace varnica::services::directories::maintenance
