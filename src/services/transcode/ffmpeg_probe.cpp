/*
 * Learns what the FFmpeg programs can do by running them and reading exit status or output, and
 * keeps each capability answer behind its own once_flag. A hardware feature counts when a listing
 * names it and a tiny trial run succeeds; probe_video instead runs ffprobe per call and hands its
 * JSON to parse_video_probe. Some once-blocks enter others: hwaccel_args asks ffmpeg_available and
 * cuda_device_works, and encoder_caps asks cuda_device_works. That nesting must stay free of
 * cycles, or a call would wait for itself.
 */
#include "services/transcode/ffmpeg_probe.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <future>
#include <limits>

namespace varnica::services::transcode {
namespace {

constexpr std::string_view kProbeLogTarget = "varnica_lib::services::transcode";

using platform::OutputMode;
using platform::ProcessOptions;

// A tiny real use of the CUDA device. FFmpeg builds list "cuda" and the NVENC encoders even
// where no NVIDIA driver is installed, and then every run that asks for them fails, so a
// listing alone proves nothing.
const std::vector<std::string> kCudaDeviceTrial = {"-hide_banner",
                                                   "-v",
                                                   "error",
                                                   "-init_hw_device",
                                                   "cuda=gpu",
                                                   "-f",
                                                   "lavfi",
                                                   "-i",
                                                   "nullsrc=s=64x64:d=0.04",
                                                   "-frames:v",
                                                   "1",
                                                   "-f",
                                                   "null",
                                                   "-"};
// Encodes one generated frame. NVENC has a minimum frame size, so the picture must not be shrunk
// freely to save time.
const std::vector<std::string> kNvencTrial = {
    "-hide_banner", "-v", "error", "-f",         "lavfi", "-i",   "color=s=256x256:d=0.04",
    "-frames:v",    "1",  "-c:v",  "h264_nvenc", "-f",    "null", "-"};
// The name "gpu" given to the device must match "-filter_hw_device", which tells hwupload where to
// put the software frame before scale_cuda takes it from 256x256 to 128x128.
const std::vector<std::string> kScaleCudaTrial = {"-hide_banner",
                                                  "-v",
                                                  "error",
                                                  "-init_hw_device",
                                                  "cuda=gpu",
                                                  "-filter_hw_device",
                                                  "gpu",
                                                  "-f",
                                                  "lavfi",
                                                  "-i",
                                                  "color=s=256x256:d=0.04",
                                                  "-vf",
                                                  "hwupload,scale_cuda=128:128",
                                                  "-frames:v",
                                                  "1",
                                                  "-f",
                                                  "null",
                                                  "-"};

const char* bool_text(bool b) {
  return b ? "true" : "false";
}

// The capability trials are our own extra runs; a stuck device driver must not hold the
// caller (start-up builds the capabilities) for ever.
constexpr std::chrono::seconds kTrialTimeLimit{30};

// False both when the program gives no result and when it ends without success, so callers cannot
// tell a missing program from a failing one.
bool exits_cleanly(const std::string& program, const std::vector<std::string>& args,
                   std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  ProcessOptions opts;
  opts.time_limit = limit;
  auto r = platform::run_process(program, args, opts);
  return r && r->succeeded();
}

}  // namespace

FfmpegTools::FfmpegTools(std::string ffmpeg, std::string ffprobe)
    : ffmpeg_(std::move(ffmpeg)), ffprobe_(std::move(ffprobe)) {}

// A function-local static is initialised once even under concurrent first calls, and it lasts
// until the process ends, so references from hwaccel_args stay valid.
FfmpegTools& FfmpegTools::shared() {
  static FfmpegTools instance;
  return instance;
}

// A failure is kept like a success: FFmpeg installed after the first call goes unnoticed by this
// object. If the callable throws, the flag stays unset and the next caller tries again.
bool FfmpegTools::ffmpeg_available() {
  std::call_once(ffmpeg_once_, [&] { ffmpeg_available_ = exits_cleanly(ffmpeg_, {"-version"}); });
  return ffmpeg_available_;
}

bool FfmpegTools::ffprobe_available() {
  std::call_once(ffprobe_once_,
                 [&] { ffprobe_available_ = exits_cleanly(ffprobe_, {"-version"}); });
  return ffprobe_available_;
}

bool FfmpegTools::trial_run(const std::vector<std::string>& args) {
  return exits_cleanly(ffmpeg_, args, kTrialTimeLimit);
}

// Shared by hwaccel_args and encoder_caps, so the device trial is not repeated when both are
// asked.
bool FfmpegTools::cuda_device_works() {
  std::call_once(cuda_once_, [&] { cuda_device_works_ = trial_run(kCudaDeviceTrial); });
  return cuda_device_works_;
}

// A plain substring search of standard output, so the needle may also match inside a longer name;
// callers pair the result with a trial run. Without require_success, the output is searched even
// after a failing exit.
bool FfmpegTools::listed(const std::string& listing_arg, std::string_view needle,
                         bool require_success) {
  ProcessOptions opts;
  opts.stdout_mode = OutputMode::Capture;
  opts.stderr_mode = require_success ? OutputMode::Discard : OutputMode::Capture;
  auto r = platform::run_process(ffmpeg_, {listing_arg}, opts);
  if (!r) return false;
  if (require_success && !r->succeeded()) return false;
  return utf8_lossy(r->stdout_bytes).find(needle) != std::string::npos;
}

const std::vector<std::string>& FfmpegTools::hwaccel_args() {
  std::call_once(hwaccel_once_, [&] {
    if (!ffmpeg_available()) return;
    // The order matters: the device trial is started here just when the cheaper listing names
    // CUDA. If either fails, the arguments stay empty, which callers can add to a command line
    // without a check.
    if (listed("-hwaccels", "cuda", false) && cuda_device_works()) {
      hwaccel_args_ = {"-hwaccel", "cuda"};
    }
  });
  return hwaccel_args_;
}

EncoderCaps FfmpegTools::encoder_caps() {
  std::call_once(caps_once_, [&] {
    // Every listing and trial is asked at once, so the answer (which the first transcode may
    // be waiting for) takes as long as the slowest single run; a trial's success still counts
    // only beside its listing, as if the trial had run after it.
    EncoderCaps caps;
    // The async policy is needed because the default one may defer a question until get(), which
    // would run them one after another. The lambdas capture this frame by reference; that holds
    // because a future from std::async waits for its task when destroyed.
    auto side = [](auto question) { return std::async(std::launch::async, question); };
    auto nvenc_listed = side([&] { return listed("-encoders", "h264_nvenc", true); });
    auto nvenc_works = side([&] { return trial_run(kNvencTrial); });
    auto cuda_listed = side([&] { return listed("-hwaccels", "cuda", true); });
    auto scale_listed = side([&] { return listed("-filters", "scale_cuda", true); });
    auto scale_works = side([&] { return trial_run(kScaleCudaTrial); });
    // Runs on the calling thread, before the first get(), so that it overlaps with the questions
    // already started.
    const bool device_works = cuda_device_works();
    // cuda_hwaccel must be set before the next line reads it, as scale_cuda counts only on top of
    // working CUDA decoding. For example, a passing scale trial beside a failed device trial still
    // gives scale_cuda=false.
    caps.cuda_hwaccel = cuda_listed.get() && device_works;
    caps.scale_cuda = scale_listed.get() && scale_works.get() && caps.cuda_hwaccel;
    caps.nvenc = nvenc_listed.get() && nvenc_works.get();
    const bool full_gpu = caps.nvenc && caps.cuda_hwaccel && caps.scale_cuda;
    log_info(kProbeLogTarget,
             fmt::format("[Transcode] Hardware caps: NVENC={}, CUDA hwaccel={}, scale_cuda={}, "
                         "full_gpu={}",
                         bool_text(caps.nvenc), bool_text(caps.cuda_hwaccel),
                         bool_text(caps.scale_cuda), bool_text(full_gpu)));
    caps_ = caps;
  });
  return caps_;
}

std::optional<VideoProbe> FfmpegTools::probe_video(const std::string& path) {
  if (!ffprobe_available()) return std::nullopt;
  ProcessOptions opts;
  opts.stdout_mode = OutputMode::Capture;
  opts.stderr_mode = OutputMode::Capture;
  // "v:0" limits the answer to the first video stream, which is why parse_video_probe can take
  // element 0 of "streams" without checking its type.
  auto r = platform::run_process(
      ffprobe_,
      {"-v", "error", "-select_streams", "v:0", "-show_entries",
       "format=duration:stream=width,height:stream_side_data=rotation", "-of", "json",
       ffmpeg_file_argument(path)},
      opts);
  if (!r || !r->succeeded()) return std::nullopt;
  return parse_video_probe(utf8_lossy(r->stdout_bytes));
}

std::string ffmpeg_file_argument(const std::string& path) {
  // An absolute path cannot be mistaken for an option or a protocol; "-clip.mp4" becomes
  // "./-clip.mp4".
  if (path.starts_with('/')) return path;
  return "./" + path;
}

bool display_turned_a_quarter(const nlohmann::json& stream) {
  const auto side_data = stream.find("side_data_list");
  if (side_data == stream.end() || !side_data->is_array()) return false;
  for (const auto& entry : *side_data) {
    if (!entry.is_object()) continue;
    const auto rotation = entry.find("rotation");
    if (rotation == entry.end() || !rotation->is_number()) continue;
    // Sign and full turns are removed first: -90 and 450 both become 90 and count, 269.5 is within
    // a degree of 270 and counts, 180 does not. The first entry with a numeric rotation decides;
    // later ones are not read.
    const double turn = std::fmod(std::fabs(rotation->get<double>()), 360.0);
    return std::fabs(turn - 90.0) < 1.0 || std::fabs(turn - 270.0) < 1.0;
  }
  return false;
}

std::optional<VideoProbe> parse_video_probe(std::string_view json_text) {
  // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
  // line turns into an empty result.
  const auto root = nlohmann::json::parse(json_text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const auto streams = root.find("streams");
  if (streams == root.end() || !streams->is_array() || streams->empty()) return std::nullopt;
  const auto& first = (*streams)[0];
  if (!first.is_object()) return std::nullopt;
  auto dimension = [&](const char* key) -> std::optional<std::uint32_t> {
    const auto it = first.find(key);
    if (it == first.end() || !it->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so they are read as such and compared
    // before narrowing: 4294967296 is refused rather than wrapped to 0. A negative number takes
    // the signed path below and is refused there.
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    }
    const auto v = it->get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  };
  const auto width = dimension("width");
  const auto height = dimension("height");
  if (!width || !height) return std::nullopt;

  const auto format = root.find("format");
  if (format == root.end() || !format->is_object()) return std::nullopt;
  const auto duration = format->find("duration");
  // ffprobe writes the duration as a JSON string, such as "12.345000", unlike the numeric width
  // and height, so a bare number is refused.
  if (duration == format->end() || !duration->is_string()) return std::nullopt;
  const auto& text = duration->get_ref<const std::string&>();
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "N/A" or trailing characters yield nothing rather than a
  // duration of 0.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  // A 1920x1080 stream with a rotation of -90 is reported as 1080x1920.
  if (display_turned_a_quarter(first)) return VideoProbe{*height, *width, value};
  return VideoProbe{*width, *height, value};
}

bool ffmpeg_available() {
  return FfmpegTools::shared().ffmpeg_available();
}
bool ffprobe_available() {
  return FfmpegTools::shared().ffprobe_available();
}
const std::vector<std::string>& hwaccel_args() {
  return FfmpegTools::shared().hwaccel_args();
}
EncoderCaps encoder_caps() {
  return FfmpegTools::shared().encoder_caps();
}
std::optional<VideoProbe> probe_video(const std::string& path) {
  return FfmpegTools::shared().probe_video(path);
}

}  // namespace varnica::services::transcode
