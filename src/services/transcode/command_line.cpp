/*
 * Builds FFmpeg argument lists from a quality, a source's facts and the encoder capabilities,
 * without starting a process. A preset text becomes a TranscodeQuality by table lookup;
 * build_transcode_args then returns the stream-copy list or assembles an encode, adding options in
 * the order FFmpeg reads them: input options, input, output options, playlist. The gain it accepts
 * can be computed here too, from volumedetect text to peak to attenuation.
 */
#include "services/transcode/command_line.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <regex>

namespace varnica::services::transcode {
namespace {

constexpr std::string_view kCommandLineLogTarget = "varnica_lib::services::transcode";

struct Preset {
  std::string_view name;
  std::optional<std::string_view> resolution;
  std::optional<std::string_view> bitrate;
  bool stream_copy;
};
// Each resolution label used here must also stand in kTargets, or target_resolution finds nothing
// and the encode silently keeps the source size.
constexpr std::array<Preset, 8> kPresets = {{
    {"480p", "480p", "1536K", false},
    {"720p", "720p", "4M", false},
    {"1080p", "1080p", "8M", false},
    {"1440p", "1440p", "14M", false},
    {"2160p", "4k", "25M", false},
    {"4k", "4k", "25M", false},
    {"1080p_enhanced", "1080p", "20M", false},
    {"apple_remux", std::nullopt, std::nullopt, true},
}};

struct Target {
  std::string_view label;
  Resolution size;
};
constexpr std::array<Target, 6> kTargets = {{
    {"480p", {854, 480}},
    {"720p", {1280, 720}},
    {"1080p", {1920, 1080}},
    {"1440p", {2560, 1440}},
    {"2160p", {3840, 2160}},
    {"4k", {3840, 2160}},
}};

std::string seconds_text(double s) {
  return fmt::format("{:.3f}", s);
}

// Copies each item, so a temporary such as the result of seconds_text may be passed.
void append(std::vector<std::string>& out, std::initializer_list<std::string_view> items) {
  for (auto item : items) out.emplace_back(item);
}

// The video must be HEVC, since hevc_mp4toannexb and the hvc1 tag belong to that codec. The "?" in
// "0:a:0?" lets a source without audio through.
std::vector<std::string> stream_copy_args(const std::string& source,
                                          const std::filesystem::path& output_dir, double start,
                                          const SourceInfo& info) {
  const double d = info.duration;
  const double s = std::max(start, 0.0);
  // Leaves at least the last second to copy when the duration is known: with 100, a start of 150
  // or 99.5 becomes 99. A duration of 0 means unknown and leaves the start as it is.
  const double seek = d > 0 ? std::min(std::max(d - 1, 0.0), s) : s;
  std::vector<std::string> args = {"ffmpeg", "-y"};
  if (seek > 0) append(args, {"-ss", seconds_text(seek)});
  append(args, {"-i",
                ffmpeg_file_argument(source),
                "-map",
                "0:v:0",
                "-map",
                "0:a:0?",
                "-c",
                "copy",
                "-bsf:v",
                "hevc_mp4toannexb",
                "-tag:v",
                "hvc1",
                "-avoid_negative_ts",
                "make_zero",
                "-f",
                "hls",
                "-hls_segment_type",
                "fmp4",
                "-hls_time",
                "2",
                "-hls_list_size",
                "0",
                "-hls_flags",
                "append_list+independent_segments",
                "-hls_fmp4_init_filename",
                "init.mp4",
                "-hls_segment_filename",
                (output_dir / "segment_%d.m4s").string(),
                (output_dir / "playlist.m3u8").string()});
  return args;
}

}  // namespace

TranscodeQuality quality_from_preset(const std::optional<std::string>& preset) {
  if (!preset) return {};
  for (const auto& p : kPresets) {
    if (p.name != *preset) continue;
    TranscodeQuality q;
    if (p.resolution) q.resolution = std::string(*p.resolution);
    if (p.bitrate) q.video_bitrate = std::string(*p.bitrate);
    q.stream_copy = p.stream_copy;
    return q;
  }
  return {};
}

std::optional<Resolution> target_resolution(const TranscodeQuality& quality) {
  if (!quality.resolution) return std::nullopt;
  for (const auto& t : kTargets) {
    if (t.label == *quality.resolution) return t.size;
  }
  return std::nullopt;
}

std::vector<std::string> build_transcode_args(const std::string& source,
                                              const std::filesystem::path& output_dir,
                                              double start_position,
                                              const TranscodeQuality& quality, bool force_cfr,
                                              const SourceInfo& info, std::optional<double> gain_db,
                                              const EncoderCaps& caps) {
  if (quality.stream_copy) return stream_copy_args(source, output_dir, start_position, info);

  // All three are needed because frames stay in GPU memory from decoder through scaler to encoder.
  // With NVENC alone, decoding and filtering run on the CPU.
  const bool gpu = caps.nvenc && caps.cuda_hwaccel && caps.scale_cuda;
  const double d = info.duration;
  // Unlike the stream copy, this moves just a start at or past the end: with a duration of 100,
  // 150 becomes 99 but 99.5 stays.
  const double p = (d > 0 && start_position >= d) ? std::max(d - 1, 0.0) : start_position;
  // The seek is split around "-i": the first part jumps quickly within the input, the second
  // decodes and drops up to two seconds for accuracy. A start of 90 gives 88 and 2; 1.5 gives no
  // first part and 1.5.
  const double fast_seek = p > 2 ? p - 2 : 0;
  const double exact_seek = std::min(2.0, p);

  const auto target = target_resolution(quality);
  std::string filter;
  // Both branches yield even sides, as 4:2:0 video needs. Height -2 follows the source's aspect:
  // 1920x800 at 720p becomes 1280x534. Without a target, a width of 1921 is cut to 1920 on the GPU
  // but padded to 1922 on the CPU.
  if (gpu) {
    filter = target ? fmt::format("scale_cuda={}:-2", target->width)
                    : "scale_cuda=trunc(iw/2)*2:trunc(ih/2)*2";
  } else {
    if (target) filter = fmt::format("scale={}:-2:flags=lanczos,", target->width);
    filter += "pad=ceil(iw/2)*2:ceil(ih/2)*2,format=yuv420p";
  }

  const double f = info.fps;
  std::string interval = "60";
  if (f > 0) {
    // Two seconds of frames, rounded down: 29.97 gives 59. The limit precedes the cast because
    // converting an out-of-range double is undefined.
    const double twice = std::floor(2 * f);
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    interval = std::to_string(static_cast<std::uint32_t>(std::min(twice, kMax)));
  }

  std::vector<std::string> args = {"ffmpeg", "-y"};
  if (fast_seek > 0) append(args, {"-ss", seconds_text(fast_seek)});
  if (gpu) append(args, {"-hwaccel", "cuda", "-hwaccel_output_format", "cuda"});
  append(args, {"-i", ffmpeg_file_argument(source)});
  if (exact_seek > 0) append(args, {"-ss", seconds_text(exact_seek)});
  append(args, {"-vf", filter});
  if (force_cfr && f > 0) append(args, {"-r", shortest_decimal(f), "-vsync", "cfr"});
  // HLS segments are cut at keyframes, so one is forced at 0, 2, 4 seconds and so on to match
  // "-hls_time 2".
  append(args, {"-force_key_frames", "expr:gte(t,n_forced*2)"});
  if (caps.nvenc) {
    append(args, {"-c:v", "h264_nvenc", "-preset", "p1", "-g", interval, "-keyint_min", interval});
  } else {
    append(args, {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", interval,
                  "-keyint_min", interval});
  }
  if (quality.video_bitrate) {
    append(args, {"-b:v", *quality.video_bitrate});
  } else {
    append(args, {"-crf", "23"});
  }
  if (info.has_audio) {
    append(args, {"-c:a", "aac", "-ar", "48000", "-ac", "2", "-b:a", "192k"});
    // A peak of -1.6 gives a gain of -0.4 and no filter; a peak of 0 gives -2 and one.
    if (gain_db && *gain_db < -0.5) {
      append(args, {"-af", "volume=" + shortest_decimal(*gain_db) + "dB"});
      log_info(kCommandLineLogTarget,
               fmt::format("[Transcode] Audio peak attenuation: {:+.1f} dB", *gain_db));
    }
  } else {
    args.emplace_back("-an");
  }
  append(args, {"-f", "hls", "-hls_time", "2", "-hls_list_size", "0", "-hls_flags", "append_list",
                "-hls_segment_filename", (output_dir / "segment_%d.ts").string(),
                (output_dir / "playlist.m3u8").string()});
  return args;
}

double gain_for_peak(double peak_db) {
  // A peak of 0 gives -2; -10 would give +8 and is held at 0; 12 would give -14 and is held at
  // -12.
  return std::max(std::min(-2.0 - peak_db, 0.0), -12.0);
}

std::optional<double> gain_from_volumedetect(std::string_view stderr_text) {
  static const std::regex pattern(R"(max_volume:\s*([-\d.]+)\s*dB)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(stderr_text.begin(), stderr_text.end(), m, pattern)) return std::nullopt;
  const auto group = m[1];
  const char* first = &*group.first;
  const char* last = first + group.length();
  double peak = 0;
  // The pattern also lets through texts such as "1.2.3", so from_chars must consume the whole
  // group for the number to count.
  const auto [end, ec] = std::from_chars(first, last, peak);
  if (ec != std::errc() || end != last) return std::nullopt;
  return gain_for_peak(peak);
}

std::string shortest_decimal(double value) {
  char buf[64];
  // to_chars ignores the locale, so the decimal separator stays a point in FFmpeg's arguments.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

}  // namespace varnica::services::transcode
