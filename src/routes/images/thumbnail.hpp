// GET /api/images/{image_id}/thumbnail: the image's WebP thumbnail, made again from one of
// its own files when the thumbnail file is missing. Only for an image that still has an
// available, kept file, and only for its current version. The handler runs on the blocking
// pool; concurrent regenerations of one thumbnail each write their own staging file.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

// The size the route asks the thumbnail makers for.
inline constexpr std::uint32_t kServedThumbnailSize = 300;

// Makes thumbnails_dir/<hash>.webp from the first candidate that is a regular file with
// this content (checked before and after decoding), through a ".thumbnail-output-" staging
// file renamed into place. True when the thumbnail file exists afterwards.
bool remake_thumbnail(const std::filesystem::path& thumbnails_dir, std::string_view file_hash,
                      const std::vector<std::string>& candidates);

AppResult<http::Response> get_image_thumbnail(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
