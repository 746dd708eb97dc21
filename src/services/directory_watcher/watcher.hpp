// The directory watcher: one change notifier per enabled watched directory of every open
// library, each handing its changes to the watch-event handler. The handle is created once
// by the start-up worker and shared; every operation may be called from any thread except
// the runtime's I/O threads (they do file-system work), including concurrently.
#pragma once
#include "core/result.hpp"
#include "platform/notifier.hpp"
#include "services/directory_watcher/services.hpp"
#include "services/parent_watcher.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::services::directory_watcher {

class ImportGate;

// One enabled directory as loaded for watching.
struct EnabledDirectory {
  std::int64_t id = 0;
  std::string path;  // as stored
  bool recursive = true;
  LibraryPtr library;
};

// Directory ids restart at 1 in every library, so a watch is known by both.
using WatchKey = std::pair<std::string, std::int64_t>;  // (library uuid, directory id)

struct WatchEntry {
  std::unique_ptr<platform::ChangeNotifier> notifier;  // destroying it ends the watch
  std::string path;
  LibraryPtr library;
  bool recursive = true;
};

struct WatchMap {
  std::mutex mu;
  std::map<WatchKey, WatchEntry> entries;
};

// What the watches, the parent polling and the jobs share.
struct WatcherState {
  std::shared_ptr<const WatcherServices> services;
  std::shared_ptr<ImportGate> gate;
  WatchMap watches;
  ParentDirectoryMap parents;
};

// The shared handle kept in the application state.
class DirectoryWatcher {
 public:
  explicit DirectoryWatcher(std::shared_ptr<WatcherState> state) : state_(std::move(state)) {}
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  WatcherState& state() { return *state_; }
  ParentDirectoryMap& parents() { return state_->parents; }
  // The keys now watched, for tests and diagnostics.
  std::vector<WatchKey> watched_keys();

 private:
  std::shared_ptr<WatcherState> state_;
};

// Builds the handle and starts the start-up job on the blocking pool without waiting.
std::shared_ptr<DirectoryWatcher> start_directory_watcher(WatcherServices services);

// The start-up job: watches, parent registration and polling, the counts refresh and one
// reconciliation scan per existing directory. It ends then: the watches live in the map, and
// a job parked for good on the blocking pool would keep the runtime from shutting down.
void run_directory_watcher(std::shared_ptr<WatcherState> state);

// Every directory with enabled = 1 of every open library, in library order. Fails with
// "DB error for library '{name}': ..." or "Query error: ...".
Result<std::vector<EnabledDirectory>> load_enabled_directories(const WatcherServices& services);

// Creates the directory's watch and stores it, replacing one of the same library and id.
Result<void> create_directory_watch(WatcherState& state, std::int64_t id, const std::string& path,
                                    bool recursive, const LibraryPtr& library);

// create_directory_watch; a failure is logged, not returned.
void watch_directory(DirectoryWatcher& watcher, std::int64_t id, const std::string& path,
                     bool recursive, const LibraryPtr& library);
// Ends the watch of that library's directory, if any.
void unwatch_directory(DirectoryWatcher& watcher, const db::Library& library, std::int64_t id);
// Brings the watches in line with the enabled directories in the databases.
void refresh_watches(DirectoryWatcher& watcher);

// For a library mounted while the program runs, what the start-up job does for every library:
// its enabled directories watched, its parent folders polled, its counts refreshed and one
// reconciling scan queued per directory whose folder exists.
void watch_library(DirectoryWatcher& watcher, const LibraryPtr& library);
// Ends every watch and parent-folder polling of the library (on its unmount), so no change on
// disk reaches it any more.
void unwatch_library(DirectoryWatcher& watcher, std::string_view library_uuid);

// "1.5ms", "250µs", "3s": a duration in its largest whole unit, as the reconciliation line
// shows it.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace varnica::services::directory_watcher
