/*
 * Binds three HTTP handlers to one shared download object, which does the work and holds the
 * state. The handlers only read the request's fields and turn results into JSON.
 */
#include "routes/addons/models.hpp"

#include "addons/models.hpp"
#include "http/readers.hpp"

namespace varnica::routes::addons {

// Each handler keeps its own shared_ptr copy, so the download object lives as long as the router's
// handlers. `spawn` is moved because only the download handler needs it.
void register_model_routes(http::Router& router,
                           std::shared_ptr<varnica::addons::ModelDownloads> downloads,
                           std::function<void(std::function<void()>)> spawn) {
  router.get("/api/settings/models",
             [downloads](const http::Request&) -> AppResult<http::Response> {
               return http::json_response(downloads->list_models());
             });
  router.post(
      "/api/settings/models/download",
      [downloads,
       spawn = std::move(spawn)](const http::Request& request) -> AppResult<http::Response> {
        // VARNICA_TRY leaves the handler with the error, so no download starts without a readable
        // "model_name".
        const auto body = VARNICA_TRY(http::JsonFields::from(request));
        const auto name = VARNICA_TRY(body.text("model_name"));
        return http::json_response(VARNICA_TRY(downloads->start_model_download(name, spawn)));
      });
  router.get("/api/settings/models/{model_name}/progress",
             [downloads](const http::Request& request) -> AppResult<http::Response> {
               const auto name = VARNICA_TRY(http::path_text(request, "model_name"));
               return http::json_response(VARNICA_TRY(downloads->model_progress(name)));
             });
}

}  // namespace varnica::routes::addons
