/*
 * Answers a request for an image's stored file in stages: required keys, library and stored
 * location, state of the file on disk, then the bytes themselves. Each stage that fails ends the
 * request with its own response, and failures after the key check are logged with the same image
 * context. get_image_file reads the request and the caller's visibility, then hands over to
 * serve_media_file, which looks the image up within the visibility it receives.
 */
#include "routes/images/media_file.hpp"

#include "app/state.hpp"
#include "core/log.hpp"
#include "http/static_files.hpp"
#include "services/file_tracker.hpp"
#include "services/images/media_file.hpp"

#include <fmt/format.h>

namespace varnica::routes::images {
namespace {

constexpr std::string_view kLogTarget = "varnica_lib::routes::images::single";

// A file found gone is marked missing, so the listings and the next request know it without
// looking at the disk again; a failure to mark leaves the answer as it is.
void mark_missing(db::Library& library, const std::string& path) {
  auto marked = [&]() -> AppResult<bool> {
    const auto folder = VARNICA_TRY(services::folder_recording(library, path));
    // No recording folder for the path means there is nothing to mark; that is a plain false, not
    // an error, so no warning is logged.
    if (!folder) return false;
    return services::mark_file_missing(library, *folder, path);
  }();
  if (!marked) {
    log_warn(kLogTarget, fmt::format("[Media] Could not mark path={} missing: {}", path,
                                     marked.error().text()));
  }
}

}  // namespace

http::Response serve_media_file(app::AppState& state, std::int64_t image_id,
                                const ImageQuery& query, const http::Request& request,
                                const services::access::VisibleDirectories& visible) {
  if (auto keys = require_served_keys(query, false); !keys) {
    return http::app_error_response(keys.error());
  }
  const std::string context = served_image_context(image_id, query);

  // Declared outside the lambda because mark_missing needs it later. It may stay null when
  // resolving fails, but then `path` holds an error and the function returns before using it.
  std::shared_ptr<db::Library> library;
  auto path = [&]() -> AppResult<std::string> {
    library = VARNICA_TRY(resolve_library(state, query.library_id));
    const auto stored =
        VARNICA_TRY(locate_stored_image(*library, query.directory_id, image_id, visible));
    return services::images::resolve_media_path(*library, stored, query.file_hash);
  }();
  if (!path) {
    log_warn(kLogTarget,
             fmt::format("[Media] Failed to resolve {}: {}", context, path.error().text()));
    return http::app_error_response(path.error());
  }
  switch (services::check_file_availability(*path)) {
    case services::FileStatus::Missing:
      log_warn(kLogTarget, fmt::format("[Media] File missing for {} path={}", context, *path));
      mark_missing(*library, *path);
      return http::app_error_response(AppError::not_found("File not found on disk"));
    // An offline drive says nothing about the file itself, so the record is left unmarked, unlike
    // the missing case above.
    case services::FileStatus::DriveOffline:
      log_warn(kLogTarget, fmt::format("[Media] Drive offline for {} path={}", context, *path));
      return http::app_error_response(AppError::service_unavailable("Drive is offline"));
    case services::FileStatus::Available:
    // An unknown state is no reason to refuse: the file is tried, and a failed read becomes the
    // 500 below.
    case services::FileStatus::Unknown:
      break;
  }
  auto served =
      http::file_response(request, *path, http::content_type_for(*path), http::RangePolicy::Strict);
  http::Response response = served ? std::move(*served) : http::empty_response(500);
  http::mark_media_answer(response);
  // Anything outside 200 to 299 is logged, so a 206 for a byte range passes quietly while a 304 or
  // a 416 leaves a line.
  if (response.status < 200 || response.status > 299) {
    log_warn(kLogTarget, fmt::format("[Media] Non-success response for {} path={} status={}",
                                     context, *path, http::status_line_text(response.status)));
  }
  return response;
}

AppResult<http::Response> get_image_file(const http::Request& request, app::AppState& state) {
  auto image = read_served_image(request, state, false);
  if (!image) return image.error();
  return serve_media_file(state, image->image_id, image->query, request, image->visible);
}

}  // namespace varnica::routes::images
