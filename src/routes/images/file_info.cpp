#include "routes/images/file_info.hpp"

#include "app/state.hpp"
#include "core/client_path.hpp"
#include "core/utf8.hpp"
#include "http/readers.hpp"
#include "services/images/file_info.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::images {

namespace fs = std::filesystem;

AppResult<http::Response> get_file_info(const http::Request& request, app::AppState& state) {
  auto text = http::QueryReader(request).text("path");
  if (!text) return text.error();
  const AppError invalid = AppError::bad_request("Invalid file path");
  const auto path = path_from_client(*text);
  if (!path || path->empty()) return invalid;
  std::error_code ec;
  const fs::path canonical = fs::canonical(*path, ec);
  if (ec) return invalid;
  if (!services::images::within_visible_watched_directory(
          state.libraries.all_libraries(),
          services::Viewer::of(request.peer_ip, state.family_mode_locked.load()), canonical)) {
    return AppError::forbidden("Path is not within a watched directory");
  }
  const auto status = fs::status(canonical, ec);
  if (ec || !fs::exists(status)) return AppError::not_found("File not found");
  if (!fs::is_regular_file(status)) return AppError::bad_request("Path is not a file");
  const auto size = fs::file_size(canonical, ec);
  if (ec) return AppError::internal("IO error: " + ec.message());
  return http::json_response({{"path", utf8_lossy(canonical.native())}, {"size", size}});
}

}  // namespace varnica::routes::images
