#include "routes/settings/routes.hpp"

#include "app/state.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "http/readers.hpp"
#include "platform/process.hpp"
#include "playback/watched_path.hpp"
#include "routes/settings/record_answer.hpp"
#include "services/transcode/ffmpeg_probe.hpp"
#include "services/transcode/media_runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <semaphore>
#include <thread>

namespace varnica::routes::settings {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::chrono::seconds kVideoInfoLimit{30};
constexpr std::chrono::seconds kAudioPeakLimit{60};

// The video-info and audio-gain children run at most one per core; the rest wait.
class ChildSlot {
 public:
  ChildSlot() { slots().acquire(); }
  ~ChildSlot() { slots().release(); }
  ChildSlot(const ChildSlot&) = delete;
  ChildSlot& operator=(const ChildSlot&) = delete;

 private:
  static std::counting_semaphore<>& slots() {
    static std::counting_semaphore<> s(
        static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency())));
    return s;
  }
};

double read_number_or_zero(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return v;
}

ordered_json failure(std::string error) {
  return {{"success", false}, {"error", std::move(error)}};
}

std::string text_or(const nlohmann::json& stream, const char* key, std::string_view fallback) {
  const auto it = stream.find(key);
  if (it == stream.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

std::uint64_t size_or_zero(const nlohmann::json& stream, const char* key) {
  const auto it = stream.find(key);
  if (it == stream.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
}

ordered_json rounded(double fps) {
  const double r = std::round(fps * 100) / 100;
  return std::isfinite(r) ? ordered_json(r) : ordered_json(nullptr);
}

ordered_json video_info_answer(const std::string& path_text) {
  std::error_code ec;
  if (!fs::exists(fs::status(fs::path(path_text), ec)) || ec) return failure("File not found");
  platform::ProcessOptions options;
  options.stdout_mode = platform::OutputMode::Capture;
  options.stderr_mode = platform::OutputMode::Capture;
  options.time_limit = kVideoInfoLimit;
  auto run = [&] {
    ChildSlot slot;
    return platform::run_process(
        "ffprobe",
        {"-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,duration,pix_fmt,r_frame_rate,avg_frame_rate", "-of",
         "json", services::transcode::ffmpeg_file_argument(path_text)},
        options);
  }();
  if (!run) return failure("Failed to run ffprobe: " + run.error().message);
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
  const auto streams = root.is_object() ? root.find("streams") : root.end();
  if (!root.is_object() || streams == root.end() || !streams->is_array() || streams->empty())
    return failure("No video stream found");
  const auto& s = (*streams)[0];
  if (!s.is_object()) return failure("No video stream found");

  const std::string r_text = text_or(s, "r_frame_rate", "0/1");
  const std::string a_text = text_or(s, "avg_frame_rate", "0/1");
  const double r = frame_rate_value(r_text);
  const double a = frame_rate_value(a_text);
  ordered_json duration = nullptr;
  if (const auto d = s.find("duration"); d != s.end() && d->is_string()) {
    const std::string& t = d->get_ref<const std::string&>();
    double v = 0;
    const auto [end, e] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (e == std::errc() && end == t.data() + t.size() && !t.empty() && std::isfinite(v))
      duration = v;
  }
  return {{"success", true},
          {"codec", text_or(s, "codec_name", "")},
          {"width", size_or_zero(s, "width")},
          {"height", size_or_zero(s, "height")},
          {"duration", duration},
          {"pix_fmt", text_or(s, "pix_fmt", "")},
          {"is_vfr", is_variable_frame_rate(r, a)},
          {"r_frame_rate", r_text},
          {"avg_frame_rate", a_text},
          {"r_fps", rounded(r)},
          {"avg_fps", rounded(a)}};
}

}  // namespace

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
  if (!(r > 0) || !(a > 0)) return false;
  const double ratio = r / a;
  if (ratio > 2) return true;
  constexpr std::array<std::uint64_t, 10> kHighRates = {60,  90,  120, 180, 240,
                                                        300, 360, 480, 600, 1000};
  const std::uint64_t n = r >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                      : static_cast<std::uint64_t>(r);
  if (std::find(kHighRates.begin(), kHighRates.end(), n) == kHighRates.end()) return false;
  return ratio > 1.5;
}

AppResult<http::Response> video_info(const http::Request& request, app::AppState& state) {
  auto body = http::JsonFields::from(request);
  if (!body) return body.error();
  auto file_path = body->text("file_path");
  if (!file_path) return file_path.error();
  VARNICA_TRY(playback::validate_watched_path(
      state.libraries, services::Viewer::of(request.peer_ip, state.family_mode_locked.load()),
      *file_path));
  return record_answer(video_info_answer(*file_path));
}

AppResult<http::Response> audio_gain(const http::Request& request, app::AppState& state) {
  auto body = http::json_body(request);
  if (!body) return body.error();
  auto answer = [](std::optional<double> gain) {
    return http::json_response(
        {{"gain_db", gain && std::isfinite(*gain) ? nlohmann::json(*gain) : nullptr}});
  };
  if (!body->is_object()) return answer(std::nullopt);
  const auto file_path = body->find("file_path");
  if (file_path == body->end() || !file_path->is_string()) return answer(std::nullopt);
  const std::string& path = file_path->get_ref<const std::string&>();
  const auto checked = playback::validate_watched_path(
      state.libraries, services::Viewer::of(request.peer_ip, state.family_mode_locked.load()),
      path);
  if (!checked) return answer(std::nullopt);
  ChildSlot slot;
  return answer(services::transcode::detect_audio_peak(path, kAudioPeakLimit));
}

}  // namespace varnica::routes::settings
