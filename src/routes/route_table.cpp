#include "routes/route_table.hpp"

#include "http/layers.hpp"
#include "routes/images/list.hpp"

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

  // Route groups go here in their fixed order; each handler binds `state` in its lambda.
  images::register_image_routes(router, state);

  // Around the routes, from the inside out: the response headers; then, in this order, the
  // thumbnail service, the access control, the /remote proxy mount and CORS outermost.
  router.layer(http::response_headers_layer());
  return router;
}

}  // namespace varnica::routes
