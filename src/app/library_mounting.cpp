#include "app/library_mounting.hpp"

#include "app/asset_grants.hpp"
#include "app/state.hpp"
#include "services/directory_watcher/watcher.hpp"
#include "services/events.hpp"
#include "services/file_tracker.hpp"
#include "services/task_queue/orientation_task.hpp"

namespace varnica::app {

void start_mounted_library(AppState& state, const std::shared_ptr<db::Library>& library) {
  allow_library_asset_dirs(state, *library);
  services::remember_mount_points(*library);
  if (auto watcher = state.watcher.get())
    services::directory_watcher::watch_library(*watcher, library);
  // A library made before orientation was read owes its folders the one check, as at start-up.
  services::task_queue::queue_orientation_checks(state.libraries, state.task_queue_control->wake);
  // Open galleries read their lists again: the library's pictures are back.
  services::emit_event(state.events->library, "library_mounted", {{"library_id", library->uuid}});
}

bool unmount_library(AppState& state, std::string_view id) {
  auto library = state.libraries.get_library(id);
  if (!library || library == state.libraries.primary()) return false;
  // Watches first, so no change on disk starts an import into the library being let go.
  if (auto watcher = state.watcher.get())
    services::directory_watcher::unwatch_library(*watcher, library->uuid);
  if (!state.libraries.unmount_library(library->uuid)) return false;
  library->close();
  // Open galleries read their lists again: the library's pictures are no longer served.
  services::emit_event(state.events->library, "library_unmounted", {{"library_id", library->uuid}});
  return true;
}

}  // namespace varnica::app
