#include "services/importer/thumbnails.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "services/image_ops/decode_bound.hpp"
#include "services/importer/vips_runtime.hpp"
#include "services/transcode/ffmpeg_probe.hpp"

#include <fmt/format.h>
#include <vips/vips8>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include <unistd.h>

namespace varnica::services::importer {
namespace {

constexpr std::string_view kThumbnailLogTarget = "varnica_lib::services::importer";

// Lossless WebP encoder effort and quality, chosen by measurement (bench/import_throughput,
// 400 px thumbnails of photo-like pictures): effort 0 took 42-45 ms for 101 KB, effort 1
// 66-91 ms for 79 KB, the default 4 144-247 ms for 79 KB. Encoding is most of a thumbnail's
// cost, so the fastest effort wins for files about a quarter larger. In lossless mode the
// quality only sets how long libwebp searches for matches: at effort 0, quality 0 took 9 ms
// against 42 ms at the default 75, for files no larger (93.0 KB against 94.7 KB).
constexpr int kWebpEffort = 0;
constexpr int kWebpQuality = 0;

const std::array<const char*, 4> kArtworkSuffixes = {"", "-poster", "-thumb", "-fanart"};
const std::array<const char*, 4> kArtworkExtensions = {".jpg", ".jpeg", ".png", ".webp"};
const std::array<const char*, 4> kArtworkBases = {"folder", "poster", "thumb", "cover"};

// A fresh name beside `target` for writing before the rename; it keeps the ".webp" ending
// because FFmpeg picks its output format from it.
std::filesystem::path temporary_sibling(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  return target.parent_path() / fmt::format(".{}.{}-{}.tmp.webp", target.filename().string(),
                                            ::getpid(), counter.fetch_add(1));
}

Result<void> move_into_place(const std::filesystem::path& temp,
                             const std::filesystem::path& target) {
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (!ec) return ok();
  std::filesystem::remove(temp, ec);
  return Error::io("rename to " + target.string() + " failed: " + ec.message());
}

// Composes one sample over white. The product is stored before the sum so that the
// compiler cannot fuse the two into one multiply-add, whose single rounding would change
// results (alpha 128 must give 126).
std::uint8_t over_white(std::uint8_t c, float alpha, float white) {
  volatile float product = static_cast<float>(c) * alpha;
  const float v = product + white;
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

Picture to_rgb(const Picture& picture) {
  if (picture.has_alpha()) return flatten_onto_white(picture);
  if (picture.channels == 3) return picture;
  Picture rgb{picture.width, picture.height, 3, {}};
  rgb.pixels.reserve(picture.pixels.size() * 3);
  for (std::uint8_t g : picture.pixels) rgb.pixels.insert(rgb.pixels.end(), {g, g, g});
  return rgb;
}

Result<void, std::string> write_lossless_webp(const Picture& rgb, const std::string& path) {
  const std::filesystem::path target(path);
  const auto temp = temporary_sibling(target);
  try {
    using vips::VImage;
    VImage image = VImage::new_from_memory(const_cast<std::uint8_t*>(rgb.pixels.data()),
                                           rgb.pixels.size(), static_cast<int>(rgb.width),
                                           static_cast<int>(rgb.height), 3, VIPS_FORMAT_UCHAR)
                       .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    image.webpsave(
        temp.c_str(),
        VImage::option()
            ->set("lossless", true)
            ->set("effort", kWebpEffort)
            ->set("Q", kWebpQuality)
            ->set("strip", true));
  } catch (const vips::VError& e) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return vips_failure_text(e.what());
  }
  if (auto moved = move_into_place(temp, target); !moved) return moved.error().message;
  return {};
}

// Writes a picture already fitted to its thumbnail size.
bool write_fitted(const Picture& fitted, const std::string& path, std::string& error) {
  if (fitted.width == 0 || fitted.height == 0) {
    error = "empty picture";
    return false;
  }
  auto written = write_lossless_webp(to_rgb(fitted), path);
  if (!written) error = written.error();
  return static_cast<bool>(written);
}

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// True when the file holds a picture: FFmpeg exits with status 0 and leaves an empty
// 8-byte file when the seek finds no key frame, which must not pass for a thumbnail.
bool holds_picture(const std::filesystem::path& p) {
  return read_image_header(p).has_value();
}

// One FFmpeg run writing the frame at `seek` to `temp`; true when it holds a picture.
bool run_frame_grab(const std::string& video_path, const std::filesystem::path& temp, double seek,
                    bool key_frames_only, std::uint32_t size, transcode::FfmpegTools& tools,
                    std::chrono::milliseconds time_limit, bool& timed_out) {
  std::vector<std::string> args = {"-y"};
  if (key_frames_only) args.insert(args.end(), {"-skip_frame", "nokey"});
  const auto& hw = tools.hwaccel_args();
  args.insert(args.end(), hw.begin(), hw.end());
  args.insert(args.end(), {"-ss", fmt::format("{:.3f}", seek), "-i",
                           transcode::ffmpeg_file_argument(video_path), "-vframes", "1", "-vsync",
                           "passthrough", "-vf", fmt::format("scale={}:-1", size), "-c:v",
                           "libwebp", "-quality", "85", temp.string()});
  platform::ProcessOptions options;
  options.time_limit = time_limit;
  const auto run = platform::run_process(tools.ffmpeg_program(), args, options);
  timed_out = run && run->timed_out;
  const bool produced = run && run->succeeded() && path_exists(temp) && holds_picture(temp);
  if (!produced) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
  }
  return produced;
}

bool grab_video_frame(const std::string& video_path, const std::string& thumbnail_path,
                      std::uint32_t size, transcode::FfmpegTools& tools,
                      std::chrono::milliseconds time_limit) {
  if (!tools.ffmpeg_available()) return false;
  const auto probe = tools.probe_video(video_path);
  const double seek = probe && probe->duration > 1.0 ? probe->duration * 0.5 : 0.5;

  const std::filesystem::path target(thumbnail_path);
  const auto temp = temporary_sibling(target);
  bool timed_out = false;
  bool produced = run_frame_grab(video_path, temp, seek, true, size, tools, time_limit, timed_out);
  // A short clip whose only key frame is its first has none at the seek point: decode from
  // the start instead, so that it still gets a thumbnail.
  if (!produced && !timed_out) {
    produced = run_frame_grab(video_path, temp, 0.0, false, size, tools, time_limit, timed_out);
  }
  if (!produced) return false;
  return static_cast<bool>(move_into_place(temp, target));
}

}  // namespace

Picture flatten_onto_white(const Picture& picture) {
  Picture out{
      picture.width, picture.height, 3,
      std::vector<std::uint8_t>(static_cast<std::size_t>(picture.width) * picture.height * 3, 255)};
  const int c = picture.channels;
  const std::size_t count = static_cast<std::size_t>(picture.width) * picture.height;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* px = picture.pixels.data() + i * c;
    const bool grey = c <= 2;
    const std::uint8_t rgb[3] = {px[0], grey ? px[0] : px[1], grey ? px[0] : px[2]};
    const std::uint8_t a = picture.has_alpha() ? px[c - 1] : 255;
    std::uint8_t* o = out.pixels.data() + i * 3;
    if (a == 0) continue;
    if (a == 255) {
      std::copy(rgb, rgb + 3, o);
      continue;
    }
    const float alpha = static_cast<float>(a) / 255.0f;
    const float white = (1.0f - alpha) * 255.0f;
    for (int k = 0; k < 3; ++k) o[k] = over_white(rgb[k], alpha, white);
  }
  return out;
}

bool save_webp_thumbnail(const Picture& picture, const std::string& thumbnail_path,
                         std::uint32_t size) {
  std::string error;
  const Dimensions fit = picture.width == 0 || picture.height == 0
                             ? Dimensions{}
                             : fitted_size(picture.width, picture.height, size);
  if (write_fitted(resample(picture, fit.width, fit.height), thumbnail_path, error)) return true;
  log_error(kThumbnailLogTarget, "Failed to save thumbnail: " + error);
  return false;
}

bool generate_image_thumbnail(const std::string& source_path, const std::string& thumbnail_path,
                              std::uint32_t size) {
  // A decoder that cannot stream holds the whole picture before fitting it: past the bound,
  // no thumbnail is made rather than that.
  const std::filesystem::path source(source_path);
  if (const auto header = read_image_header(source);
      header && image_ops::exceeds_decode_bound(header->size) &&
      !image_ops::fitted_decode_streams(*header, source)) {
    log_warn(kThumbnailLogTarget, fmt::format("[Thumbnail] Refused path={}: {}", source_path,
                                              image_ops::decode_too_large(header->size).message()));
    return false;
  }
  auto picture = decode_upright_image(source_path, size);
  if (!picture) {
    if (picture.error().kind == DecodeFailure::Unreadable) {
      log_error(kThumbnailLogTarget, fmt::format("[Thumbnail] Decoder failed for path={}: {}",
                                                 source_path, picture.error().message));
    }
    return false;
  }
  std::string error;
  if (write_fitted(*picture, thumbnail_path, error)) return true;
  log_error(kThumbnailLogTarget, "Failed to save thumbnail: " + error);
  return false;
}

std::vector<std::filesystem::path> artwork_candidates(const std::filesystem::path& video_path) {
  const std::filesystem::path folder = video_path.parent_path();
  const std::string name = video_path.filename().string();
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::vector<std::filesystem::path> out;
  for (const char* suffix : kArtworkSuffixes) {
    for (const char* ext : kArtworkExtensions) {
      out.push_back(folder / (name + suffix + ext));
      out.push_back(folder / (stem + suffix + ext));
    }
  }
  for (const char* base : kArtworkBases) {
    for (const char* ext : kArtworkExtensions) out.push_back(folder / (std::string(base) + ext));
  }
  return out;
}

bool generate_video_thumbnail(const std::string& video_path, const std::string& thumbnail_path,
                              std::uint32_t size) {
  return generate_video_thumbnail(video_path, thumbnail_path, size,
                                  transcode::FfmpegTools::shared());
}

bool generate_video_thumbnail(const std::string& video_path, const std::string& thumbnail_path,
                              std::uint32_t size, transcode::FfmpegTools& tools,
                              std::chrono::milliseconds grab_time_limit) {
  const std::filesystem::path video(video_path);
  const std::string name = video.filename().string();
  if (!name.empty() && is_valid_utf8(name)) {
    const auto candidates = artwork_candidates(video);
    const auto found = std::find_if(candidates.begin(), candidates.end(), path_exists);
    if (found != candidates.end()) {
      // A damaged or unwritable artwork falls through to FFmpeg without a log line.
      auto picture = decode_upright_image(found->string(), size);
      std::string error;
      if (picture && write_fitted(*picture, thumbnail_path, error)) {
        log_info(kThumbnailLogTarget, "Used existing thumbnail: " + found->string());
        return true;
      }
    }
  }
  return grab_video_frame(video_path, thumbnail_path, size, tools, grab_time_limit);
}

}  // namespace varnica::services::importer
