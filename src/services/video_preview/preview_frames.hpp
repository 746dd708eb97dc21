// The hover preview of a video: eight WebP stills and a ".complete" marker in
// <root>/previews/<first 16 characters of file_hash>/, made by one FFmpeg run. A preview is
// complete or invisible: it is built in a dotted work folder and renamed into place. All
// functions block on the file system (generation on FFmpeg too) and are safe from any
// thread; generations of one preview folder are serialised process-wide.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::transcode {
class FfmpegTools;
}

namespace varnica::services::video_preview {

inline constexpr std::string_view kPreviewsFolderName = "previews";
inline constexpr std::size_t kPreviewFrameCount = 8;

// <root>/previews/<first 16 characters of file_hash>, or nothing unless the hash is
// non-empty ASCII letters and digits: an empty hash would name the previews folder itself,
// and any other character could leave it.
std::optional<std::filesystem::path> preview_folder(const std::filesystem::path& root,
                                                    std::string_view file_hash);

// The paths of frame_0.webp .. frame_7.webp when ".complete" and all eight are regular
// files with a WebP header; empty otherwise. Reads file headers only.
std::vector<std::filesystem::path> cached_preview_frames(const std::filesystem::path& root,
                                                         std::string_view file_hash);

// True when the file's sampled hash, else its whole-file hash, equals `file_hash`; false
// for a file that cannot be read.
bool file_matches_hash(const std::filesystem::path& path, std::string_view file_hash);

// Makes the preview from the first candidate that is a regular file with this content and
// that FFmpeg can render into eight stills that decode as WebP (stills that key frames alone
// cannot give are taken again decoding every frame); returns at once when the same preview is
// already being made in this process. A failed FFmpeg run is logged with FFmpeg's error output;
// a generation that ends without a preview is remembered for `take_failed_generation`.
void generate_preview_frames(const std::vector<std::string>& candidates,
                             const std::filesystem::path& root, std::string_view file_hash);
void generate_preview_frames(const std::vector<std::string>& candidates,
                             const std::filesystem::path& root, std::string_view file_hash,
                             transcode::FfmpegTools& tools);

// True, once, when the last generation of this preview in this process ended without one
// (and none has published it since): the caller then answers that nothing is being made,
// and a later request tries again.
bool take_failed_generation(const std::filesystem::path& root, std::string_view file_hash);

// The eight seek times of a video of `duration` seconds, each with three decimals.
std::vector<std::string> preview_seek_times(double duration);

// Removes the preview folder of `file_hash` with everything in it; errors are ignored.
void delete_video_previews(const std::filesystem::path& root, std::string_view file_hash);

}  // namespace varnica::services::video_preview
