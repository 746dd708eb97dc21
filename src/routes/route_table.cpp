#include "routes/route_table.hpp"

#include "core/runtime.hpp"
#include "http/layers.hpp"
#include "routes/addons/models.hpp"
#include "routes/addons/proxy.hpp"
#include "routes/addons/routes.hpp"
#include "routes/app_update/routes.hpp"
#include "routes/cast/routes.hpp"
#include "routes/collections/routes.hpp"
#include "routes/device_pairing/routes.hpp"
#include "routes/direct_files/routes.hpp"
#include "routes/directories/maintenance/routes.hpp"
#include "routes/directories/routes.hpp"
#include "routes/images/list.hpp"
#include "routes/images/single_routes.hpp"
#include "routes/library_mounts/routes.hpp"
#include "routes/migration/routes.hpp"
#include "routes/network/routes.hpp"
#include "routes/primary_library/routes.hpp"
#include "routes/settings/addon_settings.hpp"
#include "routes/settings/routes.hpp"
#include "routes/settings/svp.hpp"
#include "routes/share/routes.hpp"
#include "routes/tags/routes.hpp"
#include "routes/users/routes.hpp"
#include "routes/watch_history/routes.hpp"
#include "routes/wd14_sidecar/routes.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes {

http::Response api_info() {
  // Keys in this order: nlohmann::json writes members sorted, which is the same order here.
  return http::json_response(
      {{"name", "Varnica"}, {"status", "running"}, {"version", VARNICA_VERSION}});
}

http::Response health_check() {
  return http::json_response({{"status", "healthy"}});
}

http::Router build_router(std::shared_ptr<app::AppState> state) {
  http::Router router;
  router.get("/api", [](const http::Request&) -> AppResult<http::Response> { return api_info(); });
  router.get("/health",
             [](const http::Request&) -> AppResult<http::Response> { return health_check(); });
  direct_files::register_direct_file_routes(router, state);

  // Route groups go here in their fixed order; each handler binds `state` in its lambda.
  directories::register_directory_routes(router, state,
                                         directories::directory_services_from_state(state));
  router.nest("/api/directories", directories::maintenance::directory_maintenance_routes(state));
  images::register_image_routes(router, state);
  images::register_single_image_routes(router, state);
  users::register_user_routes(router, state);
  device_pairing::register_device_pairing_routes(router, state);
  share::register_share_routes(router, state);
  settings::register_settings_routes(router, state);
  settings::register_addon_settings_routes(router, state);
  settings::register_svp_routes(router, state);
  network::register_network_routes(router, state);
  app_update::register_app_update_routes(router, state);
  // /api/library: the primary library's statistics, task queue and maintenance jobs.
  primary_library::register_primary_library_routes(router, state);
  // /api/libraries: the register of further libraries and their mounting.
  library_mounts::register_library_mount_routes(router, state);
  migration::register_migration_routes(router, state);
  router.nest("/api/tags", tags::tag_routes(state));
  router.nest("/api/collections", collections::collection_routes(state));
  router.nest("/api/watch-history", watch_history::watch_history_routes(state));
  addons::register_addon_routes(router, state);
  wd14_sidecar::register_wd14_routes(router, state);
  cast::register_cast_routes(router, state);
  // These take the state's parts at once; the bare server's tests build the table without one.
  if (state) {
    addons::register_model_routes(router, state->model_download_progress,
                                  [state](std::function<void()> job) {
                                    boost::asio::post(state->runtime.blocking(), std::move(job));
                                  });
    // After the add-on routes: the proxy answers only the add-on paths none of them claims.
    addons::register_addon_proxy_routes(router, state->addons, state->http_client);
  }

  // The response-header rules wrap every route; the other layers are added around them by
  // build_app_router.
  router.layer(http::response_headers_layer());
  return router;
}

}  // namespace varnica::routes
