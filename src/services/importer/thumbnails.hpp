// Thumbnails: a small lossless WebP of a still image or of a video (its artwork beside it,
// else one frame grabbed by FFmpeg), fitted into a size x size square. Blocking functions
// without shared state, safe on any number of threads. A thumbnail is written to a sibling
// temporary file and renamed into place, so a crash never leaves a truncated one behind.
#pragma once
#include "services/importer/file_identity.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnica::services::transcode {
class FfmpegTools;
}

namespace varnica::services::importer {

// A decoded picture: 8-bit samples, interleaved, row by row; 1 channel (grey), 2 (grey and
// alpha), 3 (RGB) or 4 (RGBA).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  std::vector<std::uint8_t> pixels;

  bool has_alpha() const { return channels == 2 || channels == 4; }
};

// How long an FFmpeg frame grab may run before its process group is killed.
inline constexpr std::chrono::milliseconds kThumbnailGrabTimeLimit = std::chrono::seconds(120);

// The size that fits width x height into size x size with the aspect ratio kept (each side
// rounded half away from zero, at least 1). Small pictures are enlarged.
Dimensions fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t size);

// Resamples by area averaging where a side shrinks and by linear interpolation where it grows.
Picture resample(const Picture& picture, std::uint32_t width, std::uint32_t height);

// The picture as 8-bit RGB composed over white, in single precision (see the .cpp).
Picture flatten_onto_white(const Picture& picture);

// Fits, resamples and converts the picture to RGB and writes it as lossless WebP. False
// (and an error log line) when the file cannot be written.
bool save_webp_thumbnail(const Picture& picture, const std::string& thumbnail_path,
                         std::uint32_t size);

// Decodes the source and saves its thumbnail; false (logged) when decoding fails.
bool generate_image_thumbnail(const std::string& source_path, const std::string& thumbnail_path,
                              std::uint32_t size);

// The artwork files looked for beside a video, in the order they are tried.
std::vector<std::filesystem::path> artwork_candidates(const std::filesystem::path& video_path);

// The first existing artwork beside the video, else a frame grabbed by FFmpeg (`size` wide,
// lossy WebP). False when neither works; nothing is logged for FFmpeg failures.
bool generate_video_thumbnail(const std::string& video_path, const std::string& thumbnail_path,
                              std::uint32_t size);
bool generate_video_thumbnail(const std::string& video_path, const std::string& thumbnail_path,
                              std::uint32_t size, transcode::FfmpegTools& tools,
                              std::chrono::milliseconds grab_time_limit = kThumbnailGrabTimeLimit);

}  // namespace varnica::services::importer
