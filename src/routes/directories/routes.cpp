/*
 * Binds the paths under /api/directories to their handler functions and builds the collaborators
 * those handlers call. Each route's closure shares ownership of the application state, and of the
 * services where its handler takes them, so neither can vanish while the route exists. The queue
 * and watcher collaborators hold the state only weakly and look it up on each call, so they report
 * an error or null once it is gone.
 */
#include "routes/directories/routes.hpp"

#include "db/library.hpp"
#include "routes/directories/library_selection.hpp"
#include "services/directories/maintenance/repair.hpp"
#include "services/directories/maintenance/verification.hpp"
#include "services/directories/watcher_hooks.hpp"
#include "services/task_queue/task_store.hpp"

namespace varnica::routes::directories {

void register_directory_routes(http::Router& router, std::shared_ptr<app::AppState> state,
                               std::shared_ptr<const DirectoryServices> services) {
  using Fn = AppResult<http::Response> (*)(const http::Request&, app::AppState&, const Services&);
  auto with_services = [&](Fn fn) -> http::Handler {
    // The shared pointers are captured by value because the handler outlives this function; the
    // enclosing lambda's reference captures are used only during registration.
    return [state, services, fn](const http::Request& r) { return fn(r, *state, *services); };
  };
  using ReadFn = AppResult<http::Response> (*)(const http::Request&, app::AppState&);
  auto reading = [&](ReadFn fn) -> http::Handler {
    return [state, fn](const http::Request& r) { return fn(r, *state); };
  };
  router.get("/api/directories", reading(list_directories));
  router.post("/api/directories", with_services(add_directory));
  router.post("/api/directories/bulk-delete", with_services(bulk_delete_directories));
  router.post("/api/directories/add-parent", with_services(add_parent_directory));
  router.get("/api/directories/parents", reading(list_parent_directories));
  router.del("/api/directories/parents", with_services(remove_parent_directory));
  router.post("/api/directories/bulk-verify", with_services(bulk_verify_directories));
  router.post("/api/directories/bulk-repair", with_services(bulk_repair_directories));
  router.get("/api/directories/{directory_id}", reading(get_directory));
  router.patch("/api/directories/{directory_id}", with_services(update_directory));
  router.del("/api/directories/{directory_id}", with_services(delete_directory));
  router.post("/api/directories/{directory_id}/scan", with_services(scan_directory));
}

std::shared_ptr<const DirectoryServices> directory_services_from_state(
    const std::shared_ptr<app::AppState>& state) {
  auto services = std::make_shared<DirectoryServices>();
  // A strong pointer here would make the services keep the state alive, and would form a cycle if
  // the state came to own them.
  std::weak_ptr<app::AppState> weak = state;
  services->enqueue_task = [weak](std::string_view type, const nlohmann::json& payload,
                                  std::int32_t priority) -> AppResult<std::optional<std::int64_t>> {
    // The local strong pointer keeps the state, and the wake handle passed from it, alive until
    // the enqueue returns.
    const auto s = weak.lock();
    if (!s) return service_unavailable_error("The task queue");
    return varnica::services::task_queue::enqueue_task(
        *s->libraries.primary(), s->task_queue_control->wake, type, payload, priority);
  };
  services->watcher = [weak]() -> std::shared_ptr<const WatcherHooks> {
    const auto s = weak.lock();
    // The watcher is read afresh on each call, so one set after the services were built is still
    // found. An expired state and an absent watcher both give null, which the caller must test.
    auto watcher = s ? s->watcher.get() : nullptr;
    return watcher ? watcher_hooks(std::move(watcher)) : nullptr;
  };
  services->verify_directory = [](const LibraryPtr& library, std::int64_t directory_id) {
    return maintenance::verify_directory(*library, directory_id);
  };
  services->repair_directory = [](const LibraryPtr& library, std::int64_t directory_id) {
    return maintenance::repair_directory(*library, directory_id);
  };
  return services;
}

}  // namespace varnica::routes::directories
