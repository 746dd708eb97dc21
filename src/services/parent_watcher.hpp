// Parent folders: folders whose immediate subfolders are each a watched directory of their
// own. The map of registered parents is shared by the directory routes and the polling task,
// which every few seconds adds new subfolders as directories of the parent's library.
// Map functions may be called from any thread; the polling runs as one coroutine.
#pragma once
#include "core/result.hpp"
#include "services/directory_watcher/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnica::services {

namespace directory_watcher {
struct WatcherState;
}

struct ParentEntry {
  directory_watcher::LibraryPtr library;
  bool recursive = true;
  bool auto_tag = true;
  bool auto_age_detect = false;
};

// Keyed by the parent's path text exactly as registered.
struct ParentDirectoryMap {
  mutable std::mutex mu;
  std::unordered_map<std::string, ParentEntry> entries;
};

// Adds or replaces the entry of `path`.
void register_parent_directory(ParentDirectoryMap& parents, const std::string& path,
                               bool recursive, bool auto_tag, bool auto_age_detect,
                               directory_watcher::LibraryPtr library);
// Removes the entry of exactly `path`, if any.
void unregister_parent_directory(ParentDirectoryMap& parents, const std::string& path);

// Polls the parents every `parent_poll` until the watcher state is gone.
boost::asio::awaitable<void> run_parent_watcher(std::weak_ptr<directory_watcher::WatcherState> state);

// One examination of every registered parent of an open library: each subfolder no open
// library watches yet becomes a directory, is watched and announced with "directory_added".
boost::asio::awaitable<void> poll_parent_directories(std::shared_ptr<directory_watcher::WatcherState> state);

// True when some open library has a watch_directories row with exactly this path (enabled or
// not). Blocking.
bool is_path_watched(const std::vector<directory_watcher::LibraryPtr>& libraries,
                     const std::string& path);

struct NewSubdirectory {
  std::string path;         // canonical path text
  std::string name;         // the listed name, or "Unknown" when it is not valid text
  std::string parent_path;  // the parent's key
  ParentEntry flags;
};

// Inserts the subfolder's row, recorded as keeping its pictures in a database of its own,
// creates that database and queues its first scan; gives the new id or a failure text.
// Nothing done before a failing step is undone. Blocking.
Result<std::int64_t> auto_add_subdirectory(const directory_watcher::WatcherServices& services,
                                           const NewSubdirectory& sub);

}  // namespace varnica::services
