#include "routes/images/file_info.hpp"

#include "app/state.hpp"
#include "core/client_path.hpp"
#include "core/utf8.hpp"
#include "routes/images/lookup.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace varnica::routes::images {
namespace {

namespace fs = std::filesystem;

bool lies_within(const fs::path& file, const fs::path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
  return f == folder.end();
}

// True when `canonical` lies inside a watched directory, of any open library, that the peer
// may see; the watched folders are canonicalized too, and one that cannot be is skipped.
bool within_visible_watched_directory(app::AppState& state, std::string_view peer_ip,
                                      const fs::path& canonical) {
  for (const auto& library : state.libraries.all_libraries()) {
    auto visible = visible_directories(state, *library, peer_ip);
    if (!visible) return false;
    auto main = library->pool->get();
    if (!main) return false;
    auto st = (*main)->prepare("SELECT id, path FROM watch_directories");
    if (!st) return false;
    while (true) {
      auto row = st->step();
      if (!row) return false;
      if (!*row) break;
      if (st->column_type(1) != SQLITE_TEXT || !is_visible(*visible, st->get_int64(0))) continue;
      std::error_code ec;
      const fs::path folder = fs::canonical(st->get_text(1), ec);
      if (!ec && lies_within(canonical, folder)) return true;
    }
  }
  return false;
}

}  // namespace

AppResult<http::Response> get_file_info(const http::Request& request, app::AppState& state) {
  auto text = http::QueryReader(request).text("path");
  if (!text) return text.error();
  const AppError invalid = AppError::bad_request("Invalid file path");
  const auto path = path_from_client(*text);
  if (!path || path->empty()) return invalid;
  std::error_code ec;
  const fs::path canonical = fs::canonical(*path, ec);
  if (ec) return invalid;
  if (!within_visible_watched_directory(state, request.peer_ip, canonical)) {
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
