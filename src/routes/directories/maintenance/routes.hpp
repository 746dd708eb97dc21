// The maintenance routes of watched directories under /api/directories: verify, repair,
// prune, clean-deleted, path, reextract-metadata, dedup, comfyui-nodes and comfyui-config.
// Built once with the router; the handlers run on the blocking pool, any number at once.
#pragma once
#include "http/router.hpp"
#include "services/directories/maintenance/path_change.hpp"
#include "services/directories/maintenance/reextract.hpp"

#include <functional>
#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::directories::maintenance {

// The maintenance operations live below the routes.
using namespace services::directories::maintenance;

// What the routes need of the task queue and the directory watcher.
struct MaintenanceServices {
  // Empty when no task queue is available: re-extraction then answers 503.
  EnqueueTask enqueue_task;
  // Do nothing while no watcher runs: the path change then moves no watch and deduplication
  // refreshes none.
  RewatchDirectory rewatch_directory;
  std::function<void()> refresh_watches;
};

// The services of the running program, reached through `state`.
MaintenanceServices maintenance_services(const std::shared_ptr<app::AppState>& state);

// The routes, relative to the /api/directories group.
http::Router directory_maintenance_routes(std::shared_ptr<app::AppState> state,
                                          MaintenanceServices services);
http::Router directory_maintenance_routes(std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::directories::maintenance
