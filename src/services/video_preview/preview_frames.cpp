#include "services/video_preview/preview_frames.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/image_decode.hpp"
#include "services/importer/image_header.hpp"
#include "services/transcode/ffmpeg_probe.hpp"

#include <fmt/format.h>

#include <mutex>
#include <set>

namespace varnica::services::video_preview {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompleteMarker = ".complete";
constexpr std::string_view kCompleteContent = "complete\n";
constexpr std::size_t kHashPrefixLength = 16;
constexpr double kShortestVideoSeconds = 0.1;
constexpr std::string_view kLogTarget = "varnica_lib::services::video_preview";
// The tail of FFmpeg's error output kept in the log line.
constexpr std::size_t kLoggedErrorBytes = 600;

bool names_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

fs::path frame_path(const fs::path& folder, std::size_t index) {
  return folder / fmt::format("frame_{}.webp", index);
}

// The preview folders being made by this process (one generation per folder at a time),
// and those whose last generation ended without a preview, until a caller takes that news.
class InProgress {
 public:
  // False when the folder is already taken.
  bool claim(const fs::path& folder) {
    std::lock_guard lock(mu_);
    return folders_.insert(folder).second;
  }
  void release(const fs::path& folder, bool published) {
    std::lock_guard lock(mu_);
    folders_.erase(folder);
    if (published) {
      failed_.erase(folder);
    } else {
      failed_.insert(folder);
    }
  }
  bool take_failure(const fs::path& folder) {
    std::lock_guard lock(mu_);
    return failed_.erase(folder) > 0;
  }

 private:
  std::mutex mu_;
  std::set<fs::path> folders_;
  std::set<fs::path> failed_;
};

InProgress& previews_in_progress() {
  static InProgress set;
  return set;
}

bool has_webp_header(const fs::path& p) {
  const auto header = importer::read_image_header(p);
  return header && header->format == importer::ImageFormat::Webp;
}

// A still counts only when it decodes as WebP: FFmpeg leaves an empty 8-byte container when
// it finds no frame to keep.
bool is_webp_still(const fs::path& p) {
  return has_webp_header(p) && importer::decode_image(p.string(), std::nullopt).has_value();
}

struct Grab {
  bool ok = false;
  std::string error;
  int exit_code = -1;
};

// One FFmpeg run writing the stills `indices` (into their frame files of `work`), each from
// its own input seeked to its time. `key_frames_only` decodes nothing but key frames, which is
// quick but finds no frame after a seek time past a clip's last key frame.
Grab grab_frames(const std::string& input, const std::vector<std::string>& times,
                 const std::vector<std::size_t>& indices, const fs::path& work,
                 bool key_frames_only, transcode::FfmpegTools& tools) {
  std::vector<std::string> args = {"-y"};
  if (key_frames_only) args.insert(args.end(), {"-skip_frame", "nokey"});
  const auto& hw = tools.hwaccel_args();
  args.insert(args.end(), hw.begin(), hw.end());
  for (std::size_t i : indices) args.insert(args.end(), {"-ss", times[i], "-i", input});
  for (std::size_t n = 0; n < indices.size(); ++n) {
    args.insert(args.end(),
                {"-map", fmt::format("{}:v", n), "-frames:v", "1", "-vf", "scale=400:-1", "-c:v",
                 "libwebp", "-quality", "80", frame_path(work, indices[n]).string()});
  }
  platform::ProcessOptions options;
  options.stderr_mode = platform::OutputMode::Capture;
  const auto run = platform::run_process(tools.ffmpeg_program(), args, options);
  if (run && run->succeeded()) return {true, {}, 0};
  return {false, !run ? run.error().message : utf8_lossy(run->stderr_bytes),
          run ? run->exit_code : -1};
}

std::vector<std::size_t> frames_not_decoding(const fs::path& work,
                                             const std::vector<std::size_t>& indices) {
  std::vector<std::size_t> bad;
  for (std::size_t i : indices) {
    if (!is_webp_still(frame_path(work, i))) bad.push_back(i);
  }
  return bad;
}

// Renders the stills of one candidate into a fresh work folder and publishes it; true once
// the preview can be read back.
bool render_candidate(const std::string& candidate, const fs::path& previews,
                      const fs::path& folder, std::string_view file_hash,
                      transcode::FfmpegTools& tools) {
  const fs::path work = previews / unique_temp_name("." + folder.filename().string() + "-");
  remove_tree(work);
  if (!tools.ffmpeg_available()) return false;
  std::error_code ec;
  fs::create_directories(work, ec);  // a failure shows as a failed FFmpeg run

  const auto fail = [&] {
    remove_tree(work);
    return false;
  };
  const auto probe = tools.probe_video(candidate);
  if (!probe || probe->duration <= kShortestVideoSeconds) return fail();

  const std::string input = transcode::ffmpeg_file_argument(candidate);
  const std::vector<std::string> times = preview_seek_times(probe->duration);
  std::vector<std::size_t> all(kPreviewFrameCount);
  for (std::size_t i = 0; i < kPreviewFrameCount; ++i) all[i] = i;
  Grab grab = grab_frames(input, times, all, work, true, tools);
  // Where no key frame follows a seek time (a clip with fewer key frames than stills), those
  // stills are taken again decoding every frame up to the time; only they need checking again.
  std::vector<std::size_t> missing;
  if (grab.ok) missing = frames_not_decoding(work, all);
  if (grab.ok && !missing.empty()) {
    grab = grab_frames(input, times, missing, work, false, tools);
    if (grab.ok) missing = frames_not_decoding(work, missing);
  }
  if (!grab.ok) {
    if (grab.error.size() > kLoggedErrorBytes) {
      grab.error.erase(0, grab.error.size() - kLoggedErrorBytes);
    }
    log_warn(kLogTarget, fmt::format("[VideoPreview] FFmpeg failed on {} (exit code {}): {}",
                                     candidate, grab.exit_code, grab.error));
    return fail();
  }
  if (!missing.empty()) return fail();
  if (!file_matches_hash(candidate, file_hash)) return fail();
  if (!write_file_atomically(work / kCompleteMarker, kCompleteContent)) return fail();
  remove_tree(folder);
  fs::rename(work, folder, ec);
  if (ec) return fail();
  return cached_preview_frames(previews.parent_path(), file_hash).size() == kPreviewFrameCount;
}

}  // namespace

std::optional<fs::path> preview_folder(const fs::path& root, std::string_view file_hash) {
  if (file_hash.empty()) return std::nullopt;
  for (char c : file_hash) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return std::nullopt;
  }
  return root / kPreviewsFolderName / std::string(file_hash.substr(0, kHashPrefixLength));
}

std::vector<fs::path> cached_preview_frames(const fs::path& root, std::string_view file_hash) {
  const auto folder = preview_folder(root, file_hash);
  if (!folder || !names_file(*folder / kCompleteMarker)) return {};
  std::vector<fs::path> frames;
  for (std::size_t i = 0; i < kPreviewFrameCount; ++i) {
    fs::path frame = frame_path(*folder, i);
    if (!names_file(frame) || !has_webp_header(frame)) return {};
    frames.push_back(std::move(frame));
  }
  return frames;
}

bool file_matches_hash(const fs::path& path, std::string_view file_hash) {
  if (auto sampled = importer::compute_file_hash(path); sampled && *sampled == file_hash) {
    return true;
  }
  auto whole = importer::hash_whole_file(path);
  return whole && *whole == file_hash;
}

std::vector<std::string> preview_seek_times(double duration) {
  const double start = 0.05 * duration;
  const double step = (0.95 * duration - start) / static_cast<double>(kPreviewFrameCount);
  std::vector<std::string> times;
  for (std::size_t i = 0; i < kPreviewFrameCount; ++i) {
    times.push_back(fmt::format("{:.3f}", start + static_cast<double>(i) * step));
  }
  return times;
}

void generate_preview_frames(const std::vector<std::string>& candidates, const fs::path& root,
                             std::string_view file_hash) {
  generate_preview_frames(candidates, root, file_hash, transcode::FfmpegTools::shared());
}

void generate_preview_frames(const std::vector<std::string>& candidates, const fs::path& root,
                             std::string_view file_hash, transcode::FfmpegTools& tools) {
  const auto folder = preview_folder(root, file_hash);
  if (!folder || !previews_in_progress().claim(*folder)) return;
  struct Release {
    const fs::path& folder;
    bool published = false;
    ~Release() { previews_in_progress().release(folder, published); }
  } release{*folder};

  for (const std::string& candidate : candidates) {
    if (!names_file(candidate) || !file_matches_hash(candidate, file_hash)) continue;
    if (cached_preview_frames(root, file_hash).size() == kPreviewFrameCount ||
        render_candidate(candidate, root / kPreviewsFolderName, *folder, file_hash, tools)) {
      release.published = true;
      return;
    }
  }
}

bool take_failed_generation(const fs::path& root, std::string_view file_hash) {
  const auto folder = preview_folder(root, file_hash);
  return folder && previews_in_progress().take_failure(*folder);
}

void delete_video_previews(const fs::path& root, std::string_view file_hash) {
  if (const auto folder = preview_folder(root, file_hash)) remove_tree(*folder);
}

}  // namespace varnica::services::video_preview
