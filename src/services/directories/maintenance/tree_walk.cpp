/*
 * A recursive walk in which the visitor sees an entry first, and its contents are listed only
 * afterwards. A false from the visitor travels up through every level and ends the walk, while an
 * unreadable entry returns true and costs only itself.
 */
#include "services/directories/maintenance/tree_walk.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <vector>

namespace varnica::services::directories::maintenance {
namespace fs = std::filesystem;

namespace {

using FileId = std::pair<dev_t, ino_t>;

class Walker {
 public:
  Walker(std::size_t max_depth, const std::function<bool(const WalkEntry&)>& visit)
      : max_depth_(max_depth), visit_(visit) {}

  // False once the visitor asked to stop.
  bool enter(const fs::path& path, std::size_t depth) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return true;  // unreadable or a broken link
    WalkEntry entry{path, depth, S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
    if (!visit_(entry)) return false;
    // With a limit of 1 the root and its direct entries are visited, but no subfolder is opened.
    if (!entry.is_directory || depth >= max_depth_) return true;
    const FileId id{st.st_dev, st.st_ino};
    // Only folders on the current path are compared, so a link loop ends here after its link was
    // visited once, while a folder reached by two separate links is walked twice.
    for (const auto& ancestor : ancestors_) {
      if (ancestor == id) return true;  // a link back up the tree
    }
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return true;
    ancestors_.push_back(id);
    bool go_on = true;
    for (const fs::directory_iterator end; go_on && it != end; it.increment(ec)) {
      go_on = enter(it->path(), depth + 1);
    }
    ancestors_.pop_back();
    return go_on;
  }

 private:
  const std::size_t max_depth_;
  // Held by reference, so the visitor must outlive the walker; walk_tree uses the walker within
  // one call.
  const std::function<bool(const WalkEntry&)>& visit_;
  std::vector<FileId> ancestors_;
};

}  // namespace

void walk_tree(const fs::path& root, std::size_t max_depth,
               const std::function<bool(const WalkEntry&)>& visit) {
  Walker(max_depth, visit).enter(root, 0);
}

}  // namespace varnica::services::directories::maintenance
