/*
 * Turns a path on disk into the record a page can play, and keeps the token under which that file
 * is served. A path goes through validate_media_path, which resolves, checks and, for a video,
 * probes it; attach_token then registers the file and completes the record for
 * serialize_direct_media_file. The extension table decides what is accepted, what is probed and
 * which content type is sent. Registry and start-up slot each guard their data with their own
 * mutex and return values, never references into it.
 */
#include "playback/direct_file.hpp"

#include "core/crypto.hpp"
#include "core/siphash.hpp"
#include "core/utf8.hpp"
#include "playback/video_stream_probe.hpp"

#include <sys/stat.h>

#include <array>
#include <cmath>
#include <cstring>

namespace varnica::playback {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Extensions are stored in lower case without a dot, so a name's extension must pass through
// ascii_lower before it is compared. `video` decides whether validate_media_path runs the probe.
struct Kind {
  const char* extension;
  const char* content_type;
  bool video;
};

// Videos first, in the dialog's order, then images.
constexpr std::array<Kind, 23> kKinds = {{
    {"3gp", "video/3gpp", true},
    {"avi", "video/x-msvideo", true},
    {"flv", "video/x-flv", true},
    {"m2ts", "video/vnd.dlna.mpeg-tts", true},
    {"m4v", "video/x-m4v", true},
    {"mkv", "video/x-matroska", true},
    {"mov", "video/quicktime", true},
    {"mp4", "video/mp4", true},
    {"mpeg", "video/mpeg", true},
    {"mpg", "video/mpeg", true},
    {"mts", "video/vnd.dlna.mpeg-tts", true},
    {"ogv", "video/ogg", true},
    {"ts", "video/vnd.dlna.mpeg-tts", true},
    {"webm", "video/webm", true},
    {"wmv", "video/x-ms-wmv", true},
    {"bmp", "image/bmp", false},
    {"gif", "image/gif", false},
    {"jpeg", "image/jpeg", false},
    {"jpg", "image/jpeg", false},
    {"png", "image/png", false},
    {"tif", "image/tiff", false},
    {"tiff", "image/tiff", false},
    {"webp", "image/webp", false},
}};

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

const Kind* kind_of(const std::string& lowered) {
  for (const auto& k : kKinds)
    if (lowered == k.extension) return &k;
  return nullptr;
}

// The text after the last "." of a file name, when that dot is not its first character.
std::optional<std::string> extension_of(const std::string& name) {
  // A leading dot marks a hidden file, not an extension: ".mp4" gives nothing, "a.b.MKV" gives
  // "MKV", and "clip." gives an empty text that matches no kind.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

ordered_json serialize_direct_media_file(const DirectMediaFile& f) {
  // An empty optional becomes null, so the page finds the key in the record even when no probe
  // succeeded.
  const auto opt = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(); };
  return {{"id", f.id},
          {"filename", f.filename},
          {"original_filename", f.original_filename},
          {"file_path", f.file_path},
          {"url", f.url},
          {"direct_file_token", f.direct_file_token},
          {"direct_file", true},
          {"svp", f.svp},
          {"muted", f.muted},
          {"video_fps", opt(f.video_fps)},
          {"video_width", opt(f.video_width)},
          {"video_height", opt(f.video_height)}};
}

std::string DirectFileRegistry::register_file(const fs::path& path) {
  std::string token = random_uuid_v4().value_or("");
  std::unique_lock lock(mutex_);
  // Clearing and inserting happen under one exclusive lock, so a concurrent lookup cannot find
  // both the old token and the new one.
  files_.clear();
  files_.emplace(token, path);
  return token;
}

void DirectFileRegistry::release(const std::string& token) {
  std::unique_lock lock(mutex_);
  files_.erase(token);
}

std::optional<fs::path> DirectFileRegistry::lookup(const std::string& token) const {
  std::shared_lock lock(mutex_);
  const auto it = files_.find(token);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

void StartupMediaSlot::put(DirectMediaFile file) {
  std::lock_guard lock(mutex_);
  file_ = std::move(file);
}

std::optional<DirectMediaFile> StartupMediaSlot::take() {
  std::lock_guard lock(mutex_);
  // A moved-from optional would still count as filled; the exchange empties the slot, so a second
  // take gets nothing.
  return std::exchange(file_, std::nullopt);
}

std::int64_t direct_file_id(const std::string& canonical_path) {
  const std::uint64_t h = siphash13(canonical_path);
  // The remainder lies in 0 to 2147483646, so ids run from -1 (remainder 0) down to -2147483647:
  // never zero or positive, and within a signed 32-bit integer.
  return -1 - static_cast<std::int64_t>(h % 2147483647ULL);
}

Result<DirectMediaFile> validate_media_path(const fs::path& path, const fs::path& base_dir) {
  const fs::path given = path.is_relative() && !base_dir.empty() ? base_dir / path : path;
  std::error_code ec;
  // Resolves links and fails for a missing file, so the checks, the id and the stored path all
  // concern the real target, and two links to one file get the same id.
  const fs::path canonical = fs::canonical(given, ec);
  if (ec) return Error::other("cannot open media file: " + ec.message());
  struct stat st {};
  if (::lstat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error::other("selected media path is not a regular file");

  const std::string name = canonical.filename().string();
  const auto extension = extension_of(name);
  if (!extension || !is_valid_utf8(*extension))
    return Error::other("selected file has no supported media extension");
  const std::string lowered = ascii_lower(*extension);
  const Kind* kind = kind_of(lowered);
  if (!kind) return Error::other("unsupported media extension: " + lowered);
  // Name and path end up in JSON, whose dump throws on invalid UTF-8, so such files are refused
  // here.
  if (!is_valid_utf8(name)) return Error::other("selected media filename is not valid UTF-8");
  if (!is_valid_utf8(canonical.native()))
    return Error::other("path contains invalid UTF-8 characters");

  DirectMediaFile file;
  if (kind->video) {
    // A failed probe does not refuse the file; size and frame rate just stay empty.
    if (auto probe = probe_video_stream(canonical.string(), kDirectFileProbeLimit)) {
      file.video_width = probe->width;
      file.video_height = probe->height;
      if (probe->fps && std::isfinite(*probe->fps)) file.video_fps = probe->fps;
    }
  }
  file.id = direct_file_id(canonical.string());
  file.filename = name;
  file.original_filename = name;
  file.file_path = canonical.string();
  return file;
}

void attach_token(DirectFileRegistry& registry, DirectMediaFile& file) {
  file.direct_file_token = registry.register_file(file.file_path);
  file.url = "/api/direct-files/" + file.direct_file_token;
}

std::string direct_file_content_type(const fs::path& path) {
  const auto extension = extension_of(path.filename().string());
  if (extension && is_valid_utf8(*extension))
    if (const Kind* kind = kind_of(ascii_lower(*extension))) return kind->content_type;
  return "application/octet-stream";
}

std::vector<std::string> direct_media_extensions() {
  std::vector<std::string> out;
  for (const auto& k : kKinds) out.emplace_back(k.extension);
  return out;
}

}  // namespace varnica::playback
