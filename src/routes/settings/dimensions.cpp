/*
 * Answers the width and height of one media file, choosing the reader by the file's extension. The
 * path is first checked against the watched directories for this viewer; then known video
 * extensions go to the stream probe and the rest to the image header reader. A refused path is
 * returned as an error, whereas a missing or unreadable file gets a JSON answer with "success"
 * false and a message.
 */
#include "routes/settings/routes.hpp"

#include "app/state.hpp"
#include "core/text.hpp"
#include "http/readers.hpp"
#include "playback/video_stream_probe.hpp"
#include "playback/watched_path.hpp"
#include "services/importer/image_decode.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace varnica::routes::settings {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Lower case and without the dot, to match the extension as media_dimensions prepares it. An
// extension missing here sends the file to the image reader.
constexpr std::array<std::string_view, 13> kVideoExtensions = {
    "mp4", "mkv", "avi", "mov", "wmv", "flv", "m4v", "mpg", "3gp", "ogv", "webm", "mpeg", "ts"};

json failure(std::string error) {
  return {{"error", std::move(error)}, {"success", false}};
}

// The size as the picture is shown, from the header the importer reads (the same orientation
// rules as the stored size and the thumbnail), once the decoder of the file's extension has
// opened it; no loader is chosen by the content.
json image_answer(const fs::path& file) {
  const auto header = services::importer::read_header_by_extension(file);
  if (!header) return failure("Failed to read image dimensions: " + header.error().message);
  const auto shown = services::importer::shown_size(*header);
  return {{"height", shown.height}, {"success", true}, {"width", shown.width}};
}

}  // namespace

AppResult<http::Response> media_dimensions(const http::Request& request, app::AppState& state) {
  auto path_text = http::QueryReader(request).text("file_path");
  if (!path_text) return path_text.error();
  // Must stay ahead of the existence test: otherwise the answer would tell a client whether a file
  // outside its permitted directories exists.
  VARNICA_TRY(playback::validate_watched_path(
      state.libraries, services::Viewer::of(request.peer_ip, state.family_mode_locked.load()),
      *path_text));
  const fs::path file(*path_text);

  std::error_code ec;
  // A status call that fails, for instance for lack of permission, is answered like a missing
  // file.
  if (!fs::exists(fs::status(file, ec)) || ec)
    return http::json_response(failure("File not found"));

  std::string ext;
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  // "Clip.MP4" gives "mp4" and "a.tar.ts" gives "ts". A name whose only dot comes first, such as
  // ".mp4", has no extension and is therefore treated as an image.
  if (dot != std::string::npos && dot != 0 && name != "..") ext = ascii_lower(name.substr(dot + 1));

  if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) != kVideoExtensions.end()) {
    auto probe = playback::probe_video_stream(*path_text);
    if (!probe) return http::json_response(failure(probe.error().message));
    json answer = {{"height", probe->height}, {"success", true}, {"width", probe->width}};
    // JSON has no infinity or NaN, so a frame rate that is not finite is sent as null. When the
    // probe found no rate, the key is left out altogether.
    if (probe->fps) answer["fps"] = std::isfinite(*probe->fps) ? json(*probe->fps) : json();
    return http::json_response(answer);
  }
  return http::json_response(image_answer(file));
}

}  // namespace varnica::routes::settings
