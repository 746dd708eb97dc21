#include "routes/direct_files/routes.hpp"

#include "app/state.hpp"
#include "http/response.hpp"
#include "http/static_files.hpp"

namespace varnica::routes::direct_files {
namespace {

AppResult<http::Response> serve_direct_file(const http::Request& request, app::AppState& state) {
  const std::string* token = request.path_param("token");
  const auto path = token ? state.direct_files.lookup(*token) : std::nullopt;
  constexpr const char* kGone = "Direct media file is no longer available";
  if (!path) return AppError::not_found(kGone);
  // Only a regular file is opened: a path replaced by a folder, a pipe or a device since it
  // was registered is not read (opening a pipe would hang the handler).
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return AppError::not_found(kGone);
  auto served = http::file_response(request, *path, playback::direct_file_content_type(*path));
  if (!served) return AppError::not_found(kGone);
  http::mark_media_answer(*served);
  return std::move(*served);
}

}  // namespace

void register_direct_file_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  router.get("/api/direct-files/{token}",
             [state](const http::Request& request) -> AppResult<http::Response> {
               return serve_direct_file(request, *state);
             });
}

}  // namespace varnica::routes::direct_files
