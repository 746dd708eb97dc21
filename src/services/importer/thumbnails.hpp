// Thumbnails: a small lossless WebP of a still image or of a video (its artwork beside it,
// else one frame grabbed by FFmpeg), fitted into a size x size square. Blocking functions
// without shared state, safe on any number of threads. A thumbnail is written to a sibling
// temporary file and renamed into place, so a crash never leaves a truncated one behind.
#pragma once
#include "services/importer/image_decode.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnica::services::transcode {
class FfmpegTools;
}

namespace varnica::services::importer {

// How long an FFmpeg frame grab may run before its process group is killed.
inline constexpr std::chrono::milliseconds kThumbnailGrabTimeLimit = std::chrono::seconds(120);

// The picture as 8-bit RGB composed over white, in single precision (see the .cpp).
Picture flatten_onto_white(const Picture& picture);

// Fits, resamples and converts the picture to RGB and writes it as lossless WebP. False
// (and an error log line) when the file cannot be written.
bool save_webp_thumbnail(const Picture& picture, const std::string& thumbnail_path,
                         std::uint32_t size);

// Decodes the source (guarded as image_decode says), turned upright by its EXIF orientation,
// and saves its thumbnail; false when decoding fails (an error line, or the decoder's Warn for
// a picture over the limits).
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
