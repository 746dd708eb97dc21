// File-system change notification over one process-wide inotify instance (a user may own
// only a few instances, so notifiers share one). A `ChangeNotifier` watches a folder, one
// level or its whole tree, and hands every change to its handler. Handlers of all notifiers
// run one call at a time on the process's one notification thread. Create, watch and
// destroy notifiers from any thread, also from inside a handler.
#pragma once
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnica::platform {

enum class ChangeKind {
  Created,    // a file or folder appeared (also made up for entries found in a new subfolder)
  Modified,   // a file was closed after writing, or the metadata of an entry changed
  MovedFrom,  // a name went away by a rename whose other end this notifier does not watch
  MovedTo,    // a name appeared by a rename whose other end this notifier does not watch
  Renamed,    // paths are {old, new}: a rename with both ends inside this notifier's watches
  Removed,    // a file or folder was deleted
};

struct ChangeEvent {
  ChangeKind kind;
  std::vector<std::filesystem::path> paths;
};

// Called with a change, or with the notifier's error (changes were lost because the queue
// overflowed, a new subfolder could not be watched).
using ChangeHandler = std::function<void(const Result<ChangeEvent>&)>;

// A folder reached through a link that could not be watched; the rest of the tree is.
struct SkippedLinkedFolder {
  std::filesystem::path path;
  std::string error;
};

namespace detail {
struct NotifierCore;
}

class ChangeNotifier {
 public:
  // Fails when the process-wide inotify instance cannot be created.
  static Result<std::unique_ptr<ChangeNotifier>> create(ChangeHandler handler);

  // Ends every watch. When it returns the handler is not running (unless the destructor
  // was called from that very handler) and is never called again.
  ~ChangeNotifier();
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  // Watches `path` (links followed). Recursive: every folder below it, reached through
  // links too (each reported under its path inside the tree, each inode once, so link loops
  // end), and every folder that appears later, whose entries are then reported as created.
  // Flat: only the folder's direct entries. Unreadable subfolders are passed over; those
  // reached through a link are returned. Fails when `path` cannot be watched or the
  // system's watch limit is reached.
  Result<std::vector<SkippedLinkedFolder>> watch(const std::filesystem::path& path,
                                                 bool recursive);

 private:
  explicit ChangeNotifier(std::shared_ptr<detail::NotifierCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::NotifierCore> core_;
};

}  // namespace varnica::platform
