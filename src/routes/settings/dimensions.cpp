#include "routes/settings/routes.hpp"

#include "app/state.hpp"
#include "core/text.hpp"
#include "http/readers.hpp"
#include "playback/video_stream_probe.hpp"
#include "playback/watched_path.hpp"
#include "services/importer/vips_runtime.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace varnica::routes::settings {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 13> kVideoExtensions = {
    "mp4", "mkv", "avi", "mov", "wmv", "flv", "m4v", "mpg", "3gp", "ogv", "webm", "mpeg", "ts"};
// The image formats whose headers the decoder reads, by extension.
constexpr std::array<std::string_view, 19> kImageExtensions = {
    "png", "jpg",  "jpeg", "jpe",  "jfif", "gif", "webp", "bmp", "tif", "tiff",
    "ico", "avif", "heic", "heif", "pnm",  "pbm", "pgm",  "ppm", "jxl"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

json failure(std::string error) {
  return {{"error", std::move(error)}, {"success", false}};
}

// Width and height from the image header; the decoder's error text on failure.
json image_answer(const fs::path& file, std::string_view ext) {
  const std::string prefix = "Failed to read image dimensions: ";
  if (!listed(kImageExtensions, ext))
    return failure(prefix + "The image format could not be determined");
  services::importer::ensure_vips_started();
  // Opening is lazy in libvips: only the header is read.
  VipsImage* image = vips_image_new_from_file(file.c_str(), nullptr);
  if (!image) {
    std::string reason(trim_unicode_space(vips_error_buffer()));
    vips_error_clear();
    return failure(prefix + reason);
  }
  // As the picture is shown: an EXIF orientation of a quarter turn swaps the sides.
  const bool swap = vips_image_get_orientation_swap(image);
  const int width = vips_image_get_width(image);
  const int height = vips_image_get_height(image);
  json answer = {{"height", swap ? width : height},
                 {"success", true},
                 {"width", swap ? height : width}};
  g_object_unref(image);
  return answer;
}

}  // namespace

AppResult<http::Response> media_dimensions(const http::Request& request, app::AppState& state) {
  auto path_text = http::QueryReader(request).text("file_path");
  if (!path_text) return path_text.error();
  VARNICA_TRY(playback::validate_watched_path(
      state.libraries, services::Viewer::of(request.peer_ip, state.family_mode_locked.load()),
      *path_text));
  const fs::path file(*path_text);

  std::error_code ec;
  if (!fs::exists(fs::status(file, ec)) || ec)
    return http::json_response(failure("File not found"));

  std::string ext;
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && name != "..") ext = ascii_lower(name.substr(dot + 1));

  if (listed(kVideoExtensions, ext)) {
    auto probe = playback::probe_video_stream(*path_text);
    if (!probe) return http::json_response(failure(probe.error().message));
    json answer = {{"height", probe->height}, {"success", true}, {"width", probe->width}};
    if (probe->fps) answer["fps"] = std::isfinite(*probe->fps) ? json(*probe->fps) : json();
    return http::json_response(answer);
  }
  return http::json_response(image_answer(file, ext));
}

}  // namespace varnica::routes::settings
