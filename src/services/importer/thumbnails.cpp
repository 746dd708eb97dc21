#include "services/importer/thumbnails.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"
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

constexpr std::string_view kLogTarget = "varnica_lib::services::importer";

// Lossless WebP encoder effort, chosen by measurement (bench/import_throughput, 400 px
// thumbnails of photo-like pictures, two runs): effort 0 took 42-45 ms for 101 KB, effort 1
// 66-91 ms for 79 KB, the default 4 144-247 ms for 79 KB. Encoding is most of a thumbnail's
// cost, so the fastest effort wins for files about a quarter larger.
constexpr int kWebpEffort = 0;

const std::array<const char*, 4> kArtworkSuffixes = {"", "-poster", "-thumb", "-fanart"};
const std::array<const char*, 4> kArtworkExtensions = {".jpg", ".jpeg", ".png", ".webp"};
const std::array<const char*, 4> kArtworkBases = {"folder", "poster", "thumb", "cover"};

std::string vips_error_text(const vips::VError& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  vips_error_clear();
  return text;
}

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

// The largest decoder shrink that keeps the needed reduction, so area averaging after it
// gives the same pixels as from the full picture.
int load_shrink(std::uint32_t width, std::uint32_t height, std::uint32_t size) {
  const Dimensions fit = fitted_size(width, height, size);
  const double reduction =
      std::min(static_cast<double>(width) / fit.width, static_cast<double>(height) / fit.height);
  int shrink = 1;
  for (int s : {2, 4, 8}) {
    if (s <= reduction) shrink = s;
  }
  return shrink;
}

// Decodes the file to an 8-bit picture, letting the JPEG and WebP decoders shrink on load
// where a thumbnail of `size` allows. Gives the decoder's error text on failure.
Result<Picture, std::string> decode_picture(const std::string& path, std::uint32_t size) {
  ensure_vips_started();
  try {
    using vips::VImage;
    VImage image = VImage::new_from_file(path.c_str());
    const std::string loader = image.get_string("vips-loader");
    const int shrink = load_shrink(static_cast<std::uint32_t>(image.width()),
                                   static_cast<std::uint32_t>(image.height()), size);
    if (shrink > 1 && loader == "jpegload") {
      image = VImage::new_from_file(
          path.c_str(),
          VImage::option()->set("shrink", shrink)->set("access", VIPS_ACCESS_SEQUENTIAL));
    } else if (shrink > 1 && loader == "webpload") {
      image = VImage::new_from_file(path.c_str(), VImage::option()->set("scale", 1.0 / shrink));
    } else {
      image = VImage::new_from_file(path.c_str(),
                                    VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    }
    const VipsInterpretation kind = image.interpretation();
    const bool grey = image.bands() <= 2;
    if (image.format() != VIPS_FORMAT_UCHAR ||
        (kind != VIPS_INTERPRETATION_sRGB && kind != VIPS_INTERPRETATION_B_W)) {
      image = image.colourspace(grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    }
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    if (image.bands() > 4) image = image.extract_band(0, VImage::option()->set("n", 4));

    Picture picture;
    picture.width = static_cast<std::uint32_t>(image.width());
    picture.height = static_cast<std::uint32_t>(image.height());
    picture.channels = image.bands();
    std::size_t bytes = 0;
    void* memory = image.write_to_memory(&bytes);
    const auto* begin = static_cast<const std::uint8_t*>(memory);
    picture.pixels.assign(begin, begin + bytes);
    g_free(memory);
    return picture;
  } catch (const vips::VError& e) {
    return vips_error_text(e);
  }
}

// One output sample of one axis: the first source index and the weights from there on.
struct Taps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

std::vector<Taps> make_taps(std::uint32_t src, std::uint32_t dst) {
  std::vector<Taps> taps(dst);
  const double scale = static_cast<double>(src) / dst;
  for (std::uint32_t i = 0; i < dst; ++i) {
    Taps& t = taps[i];
    if (dst < src) {
      // The output pixel covers [start, end) of the source; each source pixel counts with
      // the part of it that lies inside.
      const double start = i * scale;
      const double end = std::min<double>((i + 1) * scale, src);
      const auto j0 = static_cast<std::uint32_t>(std::floor(start));
      const auto j1 = std::min(src, static_cast<std::uint32_t>(std::ceil(end)));
      t.first = j0;
      for (std::uint32_t j = j0; j < j1; ++j) {
        const double cover = std::min<double>(end, j + 1) - std::max<double>(start, j);
        t.weights.push_back(static_cast<float>(cover / (end - start)));
      }
    } else {
      // Enlarging: interpolate between the two nearest source pixel centres.
      double x = (i + 0.5) * scale - 0.5;
      x = std::clamp(x, 0.0, static_cast<double>(src - 1));
      const auto j0 = static_cast<std::uint32_t>(std::floor(x));
      const double f = x - j0;
      t.first = j0;
      t.weights.push_back(static_cast<float>(1.0 - f));
      if (j0 + 1 < src && f > 0) t.weights.push_back(static_cast<float>(f));
    }
  }
  return taps;
}

std::uint8_t to_sample(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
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
        VImage::option()->set("lossless", true)->set("effort", kWebpEffort)->set("strip", true));
  } catch (const vips::VError& e) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    return vips_error_text(e);
  }
  if (auto moved = move_into_place(temp, target); !moved) return moved.error().message;
  return {};
}

bool fit_and_write(const Picture& picture, const std::string& path, std::uint32_t size,
                   std::string& error) {
  if (picture.width == 0 || picture.height == 0) {
    error = "empty picture";
    return false;
  }
  const Dimensions fit = fitted_size(picture.width, picture.height, size);
  const Picture rgb = to_rgb(resample(picture, fit.width, fit.height));
  auto written = write_lossless_webp(rgb, path);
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
  ensure_vips_started();
  VipsImage* image = vips_image_new_from_file(p.c_str(), nullptr);
  if (!image) {
    vips_error_clear();
    return false;
  }
  const bool sized = vips_image_get_width(image) > 0 && vips_image_get_height(image) > 0;
  g_object_unref(image);
  return sized;
}

// One FFmpeg run writing the frame at `seek` to `temp`; true when it holds a picture.
bool run_frame_grab(const std::string& video_path, const std::filesystem::path& temp,
                    double seek, bool key_frames_only, std::uint32_t size,
                    transcode::FfmpegTools& tools, std::chrono::milliseconds time_limit,
                    bool& timed_out) {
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
  bool produced =
      run_frame_grab(video_path, temp, seek, true, size, tools, time_limit, timed_out);
  // A short clip whose only key frame is its first has none at the seek point: decode from
  // the start instead, so that it still gets a thumbnail.
  if (!produced && !timed_out) {
    produced = run_frame_grab(video_path, temp, 0.0, false, size, tools, time_limit, timed_out);
  }
  if (!produced) return false;
  return static_cast<bool>(move_into_place(temp, target));
}

}  // namespace

Dimensions fitted_size(std::uint32_t width, std::uint32_t height, std::uint32_t size) {
  const double ratio =
      std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
  auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio)));
  };
  return {side(width), side(height)};
}

Picture resample(const Picture& picture, std::uint32_t width, std::uint32_t height) {
  const int c = picture.channels;
  if (width == picture.width && height == picture.height) return picture;
  const auto xs = make_taps(picture.width, width);
  const auto ys = make_taps(picture.height, height);

  // Horizontal pass into floats, then vertical pass into samples.
  std::vector<float> rows(static_cast<std::size_t>(width) * picture.height * c);
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* src =
        picture.pixels.data() + static_cast<std::size_t>(y) * picture.width * c;
    float* dst = rows.data() + static_cast<std::size_t>(y) * width * c;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = xs[x];
      for (int k = 0; k < c; ++k) {
        float acc = 0;
        for (std::size_t w = 0; w < t.weights.size(); ++w) {
          acc += t.weights[w] * src[(t.first + w) * c + k];
        }
        dst[x * c + k] = acc;
      }
    }
  }
  Picture out{width, height, c,
              std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * c)};
  const std::size_t stride = static_cast<std::size_t>(width) * c;
  std::vector<float> acc(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = ys[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t w = 0; w < t.weights.size(); ++w) {
      const float* row = rows.data() + (t.first + w) * stride;
      const float weight = t.weights[w];
      for (std::size_t i = 0; i < stride; ++i) acc[i] += weight * row[i];
    }
    std::uint8_t* dst = out.pixels.data() + y * stride;
    for (std::size_t i = 0; i < stride; ++i) dst[i] = to_sample(acc[i]);
  }
  return out;
}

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
  if (fit_and_write(picture, thumbnail_path, size, error)) return true;
  log_error(kLogTarget, "Failed to save thumbnail: " + error);
  return false;
}

bool generate_image_thumbnail(const std::string& source_path, const std::string& thumbnail_path,
                              std::uint32_t size) {
  auto picture = decode_picture(source_path, size);
  if (!picture) {
    log_error(kLogTarget, fmt::format("[Thumbnail] Decoder failed for path={}: {}", source_path,
                                      picture.error()));
    return false;
  }
  return save_webp_thumbnail(*picture, thumbnail_path, size);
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
      auto picture = decode_picture(found->string(), size);
      std::string error;
      if (picture && fit_and_write(*picture, thumbnail_path, size, error)) {
        log_info(kLogTarget, "Used existing thumbnail: " + found->string());
        return true;
      }
    }
  }
  return grab_video_frame(video_path, thumbnail_path, size, tools, grab_time_limit);
}

}  // namespace varnica::services::importer
