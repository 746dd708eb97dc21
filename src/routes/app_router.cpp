#include "routes/app_router.hpp"

#include "app/http_start.hpp"
#include "app/state.hpp"
#include "http/static_files.hpp"
#include "routes/route_table.hpp"
#include "server/access_control.hpp"
#include "server/cors.hpp"
#include "server/remote_proxy.hpp"

namespace varnica::routes {

namespace fs = std::filesystem;

http::Router build_app_router(std::shared_ptr<app::AppState> state,
                              const std::optional<fs::path>& frontend_dir) {
  const auto primary = state->libraries.primary();

  // The API routes, already wrapped in the response-header rules.
  http::Router router = build_router(state);
  // Thumbnails are small local files asked for by the hundred per gallery page: served on
  // the I/O threads (access control and CORS pass them without blocking).
  router.mount(
      "/thumbnails",
      [service = http::static_dir_service(primary->thumbnails_dir())](const http::Request& req) {
        http::Response response = service(req);
        http::mark_media_answer(response);
        return response;
      },
      http::kDefaultBodyLimit, http::MountRun::Inline);

  auto pool = primary->pool;
  auto gate = std::make_shared<const server::AccessControl>(
      state->signing_secret,
      [root = primary->root] { return app::read_allow_settings_local_network(root); },
      [pool](const services::access::Claims& claims) {
        return server::check_credential_identity(claims, *pool);
      });
  router.layer(server::access_control_layer(std::move(gate)));

  router.mount("/remote", server::remote_proxy_service(state->remote_server, state->http_client),
               server::kProxyBodyLimit);
  router.layer(server::cors_layer());

  if (frontend_dir && fs::is_directory(*frontend_dir)) {
    const fs::path assets = *frontend_dir / "assets";
    const fs::path icon = *frontend_dir / "icon.png";
    const fs::path index = *frontend_dir / "index.html";
    if (fs::is_directory(assets)) {
      // A script name from another build (a page cached before an update) answers the page
      // rather than an error, as every other unknown path does.
      router.mount("/assets",
                   fs::exists(index) ? http::spa_service(assets, index)
                                     : http::static_dir_service(assets),
                   http::kDefaultBodyLimit, http::MountRun::Inline);
    }
    if (fs::exists(icon)) {
      router.any("/icon.png",
                 [service = http::static_file_service(icon)](const http::Request& req)
                     -> AppResult<http::Response> { return service(req); });
    }
    if (fs::exists(index)) router.fallback(http::spa_service(*frontend_dir, index));
  }
  return router;
}

}  // namespace varnica::routes
