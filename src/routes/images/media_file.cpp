#include "routes/images/media_file.hpp"

#include "app/state.hpp"
#include "core/log.hpp"
#include "http/static_files.hpp"
#include "services/file_tracker.hpp"

#include <fmt/format.h>

namespace varnica::routes::images {
namespace {

constexpr std::string_view kLogTarget = "varnica_lib::routes::images::single";

bool names_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

AppResult<std::string> resolve_media_path(app::AppState& state, const ImageAddress& address,
                                          const std::optional<std::string>& file_hash) {
  const auto library = VARNICA_TRY(resolve_library(state, address.library_id));
  const std::string current =
      VARNICA_TRY(current_image_file_hash(*library, address.directory_id, address.image_id));
  auto conn = VARNICA_TRY(open_directory_db(*library, address.directory_id,
                                            AppError::not_found(std::string(kDirectoryNotFound))));
  const auto candidates =
      VARNICA_TRY(image_file_paths(*conn, address.image_id, FilePaths::Existing));

  std::string chosen;
  if (candidates.empty()) return AppError::not_found(std::string(kImageFileNotFound));
  if (candidates.size() == 1) {
    chosen = candidates.front();
  } else if (auto match = find_path_matching_hash(candidates, current)) {
    chosen = std::move(*match);
  } else {
    // A present file with other content must not be sent as this version; with none present
    // the first path goes on so that the availability check can tell why.
    for (const std::string& c : candidates) {
      if (names_regular_file(c)) {
        return AppError::not_found("No file matches the current image version");
      }
    }
    chosen = candidates.front();
  }
  if (file_hash && *file_hash != current) {
    return AppError::not_found("Media version is no longer current");
  }
  return chosen;
}

http::Response serve_media_file(app::AppState& state, std::int64_t image_id,
                                const ImageQuery& query, const http::Request& request) {
  auto address = require_address(query, image_id);
  if (!address) return http::app_error_response(address.error());
  const std::string context =
      fmt::format("image_id={} directory_id={} library_id={}", image_id, address->directory_id,
                  address->library_id);

  auto path = resolve_media_path(state, *address, query.file_hash);
  if (!path) {
    log_warn(kLogTarget, fmt::format("[Media] Failed to resolve {}: {}", context,
                                     path.error().text()));
    return http::app_error_response(path.error());
  }
  switch (services::check_file_availability(*path)) {
    case services::FileStatus::Missing:
      log_warn(kLogTarget, fmt::format("[Media] File missing for {} path={}", context, *path));
      return http::app_error_response(AppError::not_found("File not found on disk"));
    case services::FileStatus::DriveOffline:
      log_warn(kLogTarget, fmt::format("[Media] Drive offline for {} path={}", context, *path));
      return http::app_error_response(AppError::service_unavailable("Drive is offline"));
    case services::FileStatus::Available:
    case services::FileStatus::Unknown:
      break;
  }
  auto served = http::file_response(request, *path, http::content_type_for(*path),
                                    http::RangePolicy::Strict);
  http::Response response = served ? std::move(*served) : http::empty_response(500);
  if (response.status < 200 || response.status > 299) {
    log_warn(kLogTarget, fmt::format("[Media] Non-success response for {} path={} status={}",
                                     context, *path, http::status_line_text(response.status)));
  }
  return response;
}

AppResult<http::Response> get_image_file(const http::Request& request, app::AppState& state) {
  auto image = read_visible_image(request, state);
  if (!image) return image.error();
  return serve_media_file(state, image->address.image_id, image->query, request);
}

}  // namespace varnica::routes::images
