// The preview frames of a video: GET /api/images/{image_id}/preview-frames (the stills'
// URLs, or a background generation started) and GET /api/images/{image_id}/preview-frame/
// {frame_index} (one still), plus the immutable file answer that thumbnails share. Handlers
// run on the blocking pool; a generation runs detached on the same pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <filesystem>
#include <string>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

// 200 with the whole file (any Range ignored), its content type, Accept-Ranges "bytes" and
// Cache-Control "public, max-age=31536000, immutable". NotFound "File not found" when the
// path names nothing; Internal "IO error: ..." when it cannot be read.
AppResult<http::Response> immutable_file_response(const std::filesystem::path& path,
                                                  std::string content_type);

// True when the name's extension (after its last ".", or the whole name without one),
// lower-cased, is mp4, mov, avi, mkv or webm.
bool has_video_extension(std::string_view filename);

AppResult<http::Response> list_preview_frames(const http::Request& request, app::AppState& state);
AppResult<http::Response> get_preview_frame(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
