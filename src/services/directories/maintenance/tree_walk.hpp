// A depth-first walk of a folder tree that follows symbolic links, each folder in the order
// the file system lists it, with a depth limit. Entries that cannot be read (broken links,
// link loops, folders without access) are passed over. Blocking; safe on any thread.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>

namespace varnica::services::directories::maintenance {

struct WalkEntry {
  std::filesystem::path path;  // the root joined with the names below it
  std::size_t depth = 0;       // 0 for the root itself
  bool is_directory = false;   // after links are followed
  bool is_regular_file = false;
};

inline constexpr std::size_t kUnlimitedDepth = std::numeric_limits<std::size_t>::max();

// Calls `visit` for the root and every entry below it up to `max_depth`; a folder is visited
// before its contents. `visit` returns false to end the walk.
void walk_tree(const std::filesystem::path& root, std::size_t max_depth,
               const std::function<bool(const WalkEntry&)>& visit);

}  // namespace varnica::services::directories::maintenance
