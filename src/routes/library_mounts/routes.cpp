/*
 * Binds the library handlers to the shared state and nests them under one prefix, so the paths
 * below are relative to /api/libraries.
 */
#include "routes/library_mounts/routes.hpp"

#include "app/state.hpp"

namespace varnica::routes::library_mounts {

void register_library_mount_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  using Fn = AppResult<http::Response> (*)(const http::Request&, app::AppState&);
  auto bind = [&](Fn fn) -> http::Handler {
    // Each handler holds its own copy of the shared pointer, which keeps the state alive after
    // this function has returned.
    return [state, fn](const http::Request& r) { return fn(r, *state); };
  };
  http::Router group;
  group.get("/", bind(list_libraries));
  group.post("/", bind(add_library));
  group.get("/{uuid}", bind(get_library_info));
  group.patch("/{uuid}", bind(update_library));
  group.del("/{uuid}", bind(remove_library));
  group.post("/{uuid}/mount", bind(mount_registered_library));
  group.post("/{uuid}/unmount", bind(unmount_registered_library));
  router.nest("/api/libraries", std::move(group));
}

}  // namespace varnica::routes::library_mounts
