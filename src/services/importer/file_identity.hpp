// How the importer recognises and identifies files: the importable extensions, the content
// hashes stored with every image (their byte layout is part of the stored data), file times
// as text and pixel dimensions. Stateless blocking functions, safe on any thread.
#pragma once
#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnica::services::importer {

// The 13 extensions the importer takes, images first, in their fixed order.
const std::vector<std::string>& supported_extensions();

// The extension of the path's final component, fully lower-cased; nothing for "..", a path
// without a final component, a name without "." or whose only "." leads it, or an
// extension that is not valid UTF-8. "a." gives the empty text.
std::optional<std::string> lowercase_extension(const std::filesystem::path& path);

// True for the five video extensions.
bool is_video_file(const std::filesystem::path& path);
// True for an image name with two or more dots (artwork such as clip.mp4.jpg), whose name
// is valid UTF-8.
bool is_sidecar_image_name(const std::filesystem::path& path);
// True when the extension is supported and the name is not a side-car image.
bool is_importable_file(const std::filesystem::path& path);

// XXH64 (seed 0) of the size (8 bytes, little-endian), the first 64 KiB and, for files over
// 128 KiB, the last 64 KiB; 16 lower-case hex digits. A short read is an error.
Result<std::string> compute_file_hash(const std::filesystem::path& path);
// XXH64 of the size and the whole file up to 48 KiB, else of three 16 KiB samples (start,
// middle, end). Nothing on any failure.
std::optional<std::string> compute_perceptual_hash(const std::filesystem::path& path);
// XXH64 of every byte of the file.
Result<std::string> hash_whole_file(const std::filesystem::path& path);

// What one metadata read (links followed) tells about a file.
struct FileStat {
  std::uint64_t size = 0;
  bool is_regular = false;
  bool is_directory = false;
  std::uint64_t device = 0;  // with `inode`, tells one file system object from another
  std::uint64_t inode = 0;
  std::chrono::system_clock::time_point modified;
  std::optional<std::chrono::system_clock::time_point> created;  // when the file system keeps it
};
Result<FileStat> stat_file(const std::filesystem::path& path);
// The same for `name` in the open folder `folder_fd` (links followed).
Result<FileStat> stat_file_at(int folder_fd, const char* name);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00" in UTC; nothing before 1970.
std::optional<std::string> file_time_to_rfc3339(std::chrono::system_clock::time_point t);

struct FileTimesText {
  std::optional<std::string> created;  // the modification time when no creation time exists
  std::optional<std::string> modified;
};
FileTimesText file_times_rfc3339(const FileStat& stat);

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Dimensions&, const Dimensions&) = default;
};
// Whether the file's content is of the kind its extension names, by the content's own
// signature: for an image extension, the format our header reader finds (the one its
// decoder is opened with); for a video extension, the container's (ISO media boxes for mp4
// and mov, EBML for webm and mkv, a RIFF "AVI " form for avi). False for any other
// extension or an unreadable file.
bool content_matches_extension(const std::filesystem::path& path);

// The size as the picture is shown: a video's from its probe (display rotation applied), an
// image's from its header alone (EXIF orientation applied). Nothing when unreadable.
std::optional<Dimensions> media_dimensions(const std::filesystem::path& path);

}  // namespace varnica::services::importer
