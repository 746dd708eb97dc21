/*
 * Answers questions about one media file by running a child process and reading its output. The
 * stream facts come from an ffprobe run whose JSON is read field by field, where a missing or
 * mistyped field falls back to a default and does not fail the answer. The two frame-rate texts
 * are then turned into numbers and compared to tell whether the rate varies. The audio gain is
 * left to detect_audio_peak. Both kinds of run draw on one process-wide semaphore.
 */
#include "services/transcode/video_info.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "services/transcode/ffmpeg_probe.hpp"
#include "services/transcode/media_runs.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <semaphore>
#include <thread>

namespace varnica::services::transcode {
namespace {

namespace fs = std::filesystem;

// Limits the child's run alone; the wait for a ChildSlot comes before it.
constexpr std::chrono::seconds kVideoInfoLimit{30};
constexpr std::chrono::seconds kAudioPeakLimit{60};

// The video-info and audio-gain children run at most one per core; the rest wait.
class ChildSlot {
 public:
  // Blocks until a slot is free. A thread that holds one must not take another: on a single core
  // it would wait for itself.
  ChildSlot() { slots().acquire(); }
  ~ChildSlot() { slots().release(); }
  ChildSlot(const ChildSlot&) = delete;
  ChildSlot& operator=(const ChildSlot&) = delete;

 private:
  static std::counting_semaphore<>& slots() {
    // hardware_concurrency may answer 0 when the count is unknown, and a semaphore of 0 would
    // block every caller for good.
    static std::counting_semaphore<> s(
        static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency())));
    return s;
  }
};

// The whole text must be a number: "25" gives 25, "25fps" gives 0.
double read_number_or_zero(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

Error failure(std::string message) {
  return Error::other(std::move(message));
}

std::string text_or(const nlohmann::json& stream, const char* key, std::string_view fallback) {
  const auto it = stream.find(key);
  if (it == stream.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

// A negative number, a fraction or a number written as a string gives 0. Unsigned values are read
// as such, so those above the signed range survive.
std::uint64_t size_or_zero(const nlohmann::json& stream, const char* key) {
  const auto it = stream.find(key);
  if (it == stream.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
}

}  // namespace

Result<VideoStreamInfo> read_video_stream_info(const std::string& path) {
  std::error_code ec;
  // Any status error, such as a folder on the way that may not be searched, also ends here. A
  // directory passes and is left to ffprobe.
  if (!fs::exists(fs::status(fs::path(path), ec)) || ec) return failure("File not found");
  platform::ProcessOptions options;
  options.stdout_mode = platform::OutputMode::Capture;
  options.stderr_mode = platform::OutputMode::Capture;
  options.time_limit = kVideoInfoLimit;
  // The lambda's scope gives the slot back as soon as ffprobe ends, before its output is parsed.
  auto run = [&] {
    ChildSlot slot;
    return platform::run_process(
        "ffprobe",
        {"-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,duration,pix_fmt,r_frame_rate,avg_frame_rate", "-of",
         "json", ffmpeg_file_argument(path)},
        options);
  }();
  if (!run) return failure("Failed to run ffprobe: " + run.error().message);
  // Tested before the exit code so that a time-out gets its own message.
  if (run->timed_out) {
    return failure(fmt::format("ffprobe error: timed out after {} s", kVideoInfoLimit.count()));
  }
  if (run->exit_code != 0) {
    return failure("ffprobe error: " +
                   std::string(trim_unicode_space(utf8_lossy(run->stderr_bytes))));
  }
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(run->stdout_bytes);
  } catch (const nlohmann::json::exception& e) {
    return failure(std::string("Failed to parse ffprobe output: ") + e.what());
  }
  // A file without video gives an empty array, which is an answer of its own and not a parse
  // failure.
  const auto streams = root.is_object() ? root.find("streams") : root.end();
  if (!root.is_object() || streams == root.end() || !streams->is_array() || streams->empty())
    return failure("No video stream found");
  const auto& s = (*streams)[0];
  if (!s.is_object()) return failure("No video stream found");

  VideoStreamInfo info;
  info.codec = text_or(s, "codec_name", "");
  info.width = size_or_zero(s, "width");
  info.height = size_or_zero(s, "height");
  // ffprobe writes the duration as a string, such as "12.480000". One that does not read leaves
  // the field empty, so it cannot pass for a length of 0.
  if (const auto d = s.find("duration"); d != s.end() && d->is_string()) {
    const std::string& t = d->get_ref<const std::string&>();
    double v = 0;
    const auto [end, e] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars also accepts "inf" and "nan", hence the isfinite test.
    if (e == std::errc() && end == t.data() + t.size() && !t.empty() && std::isfinite(v))
      info.duration = v;
  }
  info.pix_fmt = text_or(s, "pix_fmt", "");
  info.r_frame_rate = text_or(s, "r_frame_rate", "0/1");
  info.avg_frame_rate = text_or(s, "avg_frame_rate", "0/1");
  info.r_fps = frame_rate_value(info.r_frame_rate);
  info.avg_fps = frame_rate_value(info.avg_frame_rate);
  info.is_vfr = is_variable_frame_rate(info.r_fps, info.avg_fps);
  return info;
}

std::optional<double> measure_audio_gain(const std::string& path) {
  // Held for the whole measurement, which has no stop test and so runs to its end or its limit.
  ChildSlot slot;
  return detect_audio_peak(path, kAudioPeakLimit);
}

// "30000/1001" gives about 29.97, "0/0" gives 0 and "25/x" gives 25, as the denominator stays 1.
double frame_rate_value(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return read_number_or_zero(text);
  const auto den_text = text.substr(slash + 1);
  double den = 1;
  double v = 0;
  const auto [end, ec] = std::from_chars(den_text.data(), den_text.data() + den_text.size(), v);
  if (ec == std::errc() && end == den_text.data() + den_text.size() && !den_text.empty()) den = v;
  if (den == 0) return 0;
  return read_number_or_zero(text.substr(0, slash)) / den;
}

bool is_variable_frame_rate(double r, double a) {
  // Written as negations so that NaN is turned away too, along with the zero rates that would
  // spoil the division.
  if (!(r > 0) || !(a > 0)) return false;
  const double ratio = r / a;
  // Holds for any real rate: 50 over 20 is 2.5 and counts as variable.
  if (ratio > 2) return true;
  constexpr std::array<std::uint64_t, 10> kHighRates = {60,  90,  120, 180, 240,
                                                        300, 360, 480, 600, 1000};
  // Converting a double of 2^64 or more would be undefined, so it is capped. The cast drops the
  // fraction: 120.5 is looked up as 120.
  const std::uint64_t n = r >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                      : static_cast<std::uint64_t>(r);
  if (std::find(kHighRates.begin(), kHighRates.end(), n) == kHighRates.end()) return false;
  // 60 over 35 is about 1.71 and counts as variable; 50 over 30 is about 1.67 but does not, as 50
  // is not in the list.
  return ratio > 1.5;
}

}  // namespace varnica::services::transcode
