// Mounting and unmounting a library while the program runs: a library mounted then is set up
// as the start-up worker sets up the libraries it mounts, and an unmounted one lets go of its
// folders and files. Blocking (database and file work); call from a blocking-pool job.
#pragma once
#include <memory>
#include <string_view>

namespace varnica::db {
struct Library;
}

namespace varnica::app {

struct AppState;

// For `library`, just added to the registry: its watched folders opened to the window's asset
// scope, its mount points remembered and, once the directory watcher runs, its directories
// watched with one reconciling scan each, and its folders that owe the orientation check
// queued. Before the watcher runs its start-up job covers it.
void start_mounted_library(AppState& state, const std::shared_ptr<db::Library>& library);

// Unmounts the library `id` names: its watches end, it leaves the registry and its databases
// close. Its queued tasks wait until it is mounted again. False for the primary library and
// for an id that names no mounted library.
bool unmount_library(AppState& state, std::string_view id);

}  // namespace varnica::app
