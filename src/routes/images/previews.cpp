/*
 * Serves a video's preview stills from a cache looked up by library root and file hash.
 * list_preview_frames answers with one URL per cached still, or posts a generation to the blocking
 * pool and answers at once, leaving the client to ask again. Those URLs lead back to
 * get_preview_frame, which repeats the image lookup before it sends a still through
 * immutable_file_response. Both handlers locate the image within the caller's visibility before
 * they touch the cache.
 */
#include "routes/images/previews.hpp"

#include "app/state.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "http/static_files.hpp"
#include "routes/images/served_image.hpp"
#include "services/images/previews.hpp"
#include "services/listing/list_item.hpp"
#include "services/transcode/ffmpeg_probe.hpp"
#include "services/video_preview/preview_frames.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include <array>

namespace varnica::routes::images {
namespace {
using services::listing::percent_encode_component;

using namespace services::listing;

using nlohmann::json;
namespace preview = services::video_preview;

// 31536000 seconds is 365 days. Stills can be kept that long because their URL carries the file
// hash, so another hash makes another URL.
constexpr std::string_view kImmutableCache = "public, max-age=31536000, immutable";

// The still's URL names the image as the request did, with the library's uuid.
std::string frame_url(const ServedImage& image, std::size_t index, const std::string& file_hash) {
  // The directory is left out when the request had none, so the still is looked up the same way.
  // Image 7 in directory 3, still 2, gives /api/images/7/preview-frame/2?directory_id=3& followed
  // by the library and hash.
  const std::string directory =
      image.query.directory_id ? fmt::format("directory_id={}&", *image.query.directory_id) : "";
  return fmt::format("/api/images/{}/preview-frame/{}?{}library_id={}&file_hash={}",
                     image.image_id, index, directory,
                     percent_encode_component(image.library->uuid),
                     percent_encode_component(file_hash));
}

// Hands the generation to the blocking pool; nobody waits for it or reads its outcome.
void start_preview_generation(app::AppState& state, std::vector<std::string> candidates,
                              std::filesystem::path root, std::string file_hash) {
  // The task owns its candidates, root and hash, since it can run after the request and its locals
  // are gone.
  boost::asio::post(state.runtime.blocking(),
                    [candidates = std::move(candidates), root = std::move(root),
                     file_hash = std::move(file_hash)] {
                      preview::generate_preview_frames(candidates, root, file_hash);
                    });
}

}  // namespace

AppResult<http::Response> immutable_file_response(const std::filesystem::path& path,
                                                  std::string content_type) {
  std::error_code ec;
  // With the error_code overload a failed check does not throw; it yields false and so ends as the
  // same NotFound.
  if (!std::filesystem::exists(path, ec)) return AppError::not_found("File not found");
  // No Range and no condition: always the whole file.
  auto served = http::file_response(http::Request{}, path, std::move(content_type));
  if (!served) return AppError::internal("IO error: " + served.error().message);
  // These edits must follow file_response, which builds the headers they change.
  served->headers.remove("last-modified");
  served->headers.set("cache-control", std::string(kImmutableCache));
  http::mark_media_answer(*served);
  return std::move(*served);
}

bool has_video_extension(std::string_view filename) {
  static constexpr std::array<std::string_view, 5> kVideo = {"mp4", "mov", "avi", "mkv", "webm"};
  // "clip.MP4" gives "mp4" and passes; "a.mp4.jpg" gives "jpg" and "clip." gives an empty text,
  // and both fail.
  const auto dot = filename.rfind('.');
  const std::string ext =
      ascii_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
  return std::find(kVideo.begin(), kVideo.end(), ext) != kVideo.end();
}

AppResult<http::Response> list_preview_frames(const http::Request& request, app::AppState& state) {
  auto image = read_served_image(request, state, true);
  if (!image) return image.error();
  // Dereferenced without a check because read_served_image was called with hash_required true and
  // refuses a request without the hash.
  const std::string& file_hash = *image->query.file_hash;
  const StoredImage stored = VARNICA_TRY(locate_served_image(*image));
  auto source = VARNICA_TRY(services::images::preview_source(*image->library, stored, file_hash));
  // A file that is no video gets a normal answer, without the "count" and "generating" keys.
  if (!has_video_extension(source.filename)) {
    return http::json_response({{"frames", json::array()}, {"is_video", false}});
  }
  const auto& root = image->library->root;
  const auto frames = preview::cached_preview_frames(root, file_hash);
  if (!frames.empty()) {
    json urls = json::array();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      urls.push_back(frame_url(*image, i, file_hash));
    }
    return http::json_response(
        {{"count", frames.size()}, {"frames", urls}, {"generating", false}, {"is_video", true}});
  }
  // After a failed generation one answer says nothing is being made, so that a client asking
  // while the answer says "generating" stops; the request after it starts a new attempt.
  const bool generating = image->library->root_present() &&
                          !preview::take_failed_generation(root, file_hash) &&
                          !source.candidates.empty() && preview::preview_folder(root, file_hash) &&
                          services::transcode::ffmpeg_available();
  if (generating) {
    start_preview_generation(state, std::move(source.candidates), root, file_hash);
  }
  return http::json_response(
      {{"count", 0}, {"frames", json::array()}, {"generating", generating}, {"is_video", true}});
}

AppResult<http::Response> get_preview_frame(const http::Request& request, app::AppState& state) {
  auto frame_index = http::path_u64(request, "frame_index");
  if (!frame_index) return frame_index.error();
  // Checked before any library is resolved, so an impossible index costs no lookup.
  if (*frame_index >= preview::kPreviewFrameCount) {
    return AppError::bad_request("Invalid frame index (must be 0-7)");
  }
  auto image = read_served_image(request, state, true);
  if (!image) return image.error();
  const StoredImage stored = VARNICA_TRY(locate_served_image(*image));
  // The cache call below takes no image id, so this is the step that holds the requested hash
  // against the image that was located.
  VARNICA_TRY_VOID(
      services::images::check_preview_version(*image->library, stored, *image->query.file_hash));
  const auto frames = preview::cached_preview_frames(image->library->root, *image->query.file_hash);
  // Fewer stills may be cached than the fixed maximum: with five, index 4 is served and index 5 is
  // not found.
  if (*frame_index >= frames.size()) return AppError::not_found("Preview frame not found");
  return immutable_file_response(frames[*frame_index], "image/webp");
}

}  // namespace varnica::routes::images
