#include "app/library_mounting.hpp"

#include "app/asset_grants.hpp"
#include "app/state.hpp"
#include "services/directory_watcher/watcher.hpp"
#include "services/file_tracker.hpp"

namespace varnica::app {

void start_mounted_library(AppState& state, const std::shared_ptr<db::Library>& library) {
  allow_library_asset_dirs(state, *library);
  services::remember_mount_points(*library);
  if (auto watcher = state.watcher.get())
    services::directory_watcher::watch_library(*watcher, library);
}

bool unmount_library(AppState& state, std::string_view id) {
  auto library = state.libraries.get_library(id);
  if (!library || library == state.libraries.primary()) return false;
  // Watches first, so no change on disk starts an import into the library being let go.
  if (auto watcher = state.watcher.get())
    services::directory_watcher::unwatch_library(*watcher, library->uuid);
  if (!state.libraries.unmount_library(library->uuid)) return false;
  library->close();
  return true;
}

}  // namespace varnica::app
