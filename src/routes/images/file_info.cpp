#include "routes/images/file_info.hpp"

#include "app/state.hpp"
#include "core/utf8.hpp"
#include "http/readers.hpp"
#include "playback/watched_path.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::images {

namespace fs = std::filesystem;

AppResult<http::Response> get_file_info(const http::Request& request, app::AppState& state) {
  auto text = http::QueryReader(request).text("path");
  if (!text) return text.error();
  // The guard of the routes that read a client's path: off the host, a path that does not
  // exist answers as one outside the watched folders, so no client probes the host's disks.
  auto checked = playback::validate_watched_path(
      state.libraries, services::Viewer::of(request.peer_ip, state.family_mode_locked.load()),
      *text);
  if (!checked) {
    // A check that could not be made refuses as a path outside does.
    if (checked.error().kind() == AppError::Kind::Internal) {
      return AppError::forbidden("Path is not within a watched directory");
    }
    return checked.error();
  }
  const fs::path& canonical = *checked;
  std::error_code ec;
  const auto status = fs::status(canonical, ec);
  if (ec || !fs::exists(status)) return AppError::not_found("File not found");
  if (!fs::is_regular_file(status)) return AppError::bad_request("Path is not a file");
  const auto size = fs::file_size(canonical, ec);
  if (ec) return AppError::internal("IO error: " + ec.message());
  return http::json_response({{"path", utf8_lossy(canonical.native())}, {"size", size}});
}

}  // namespace varnica::routes::images
