// Media files opened straight from disk (the file dialog, the command line, a later launch):
// their checks and probe, the registry of the one token the server serves, the start-up
// media slot and the record the page gets. Registry and slot are safe from any thread; the
// checks block (file system, ffprobe).
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace varnica::playback {

// A probe that takes longer than this counts as failed.
inline constexpr std::chrono::seconds kDirectFileProbeLimit{15};

struct DirectMediaFile {
  std::int64_t id = 0;
  std::string filename;
  std::string original_filename;
  std::string file_path;
  std::string url;  // empty until a token is registered
  std::string direct_file_token;
  bool svp = false;
  bool muted = false;
  std::optional<double> video_fps;
  std::optional<std::uint64_t> video_width;
  std::optional<std::uint64_t> video_height;
};

nlohmann::ordered_json serialize_direct_media_file(const DirectMediaFile& file);

// The token → canonical path map; registering empties it first, so one file serves at a time.
class DirectFileRegistry {
 public:
  // A new token for `path`; every earlier token stops serving.
  std::string register_file(const std::filesystem::path& path);
  void release(const std::string& token);
  std::optional<std::filesystem::path> lookup(const std::string& token) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::filesystem::path> files_;
};

// The command line's media file, taken by the page once.
class StartupMediaSlot {
 public:
  void put(DirectMediaFile file);
  std::optional<DirectMediaFile> take();

 private:
  std::mutex mutex_;
  std::optional<DirectMediaFile> file_;
};

// The negative id of a canonical path: -1 - (SipHash-1-3 with zero keys mod 2^31 - 1).
std::int64_t direct_file_id(const std::string& canonical_path);

// Checks `path` (a relative one against `base_dir`) and probes a video: the record without
// token and URL, or the refusal text ("cannot open media file: ...", "selected media path is
// not a regular file", "selected file has no supported media extension", "unsupported media
// extension: ...", "selected media filename is not valid UTF-8").
Result<DirectMediaFile> validate_media_path(const std::filesystem::path& path,
                                            const std::filesystem::path& base_dir = {});

// Registers a token for the record's file and fills `direct_file_token` and `url`.
void attach_token(DirectFileRegistry& registry, DirectMediaFile& file);

// The content type the direct-file route sends for `path`, by its extension.
std::string direct_file_content_type(const std::filesystem::path& path);

// The one filter of the open-file dialog: "Media files" and the 23 extensions.
std::vector<std::string> direct_media_extensions();

}  // namespace varnica::playback
