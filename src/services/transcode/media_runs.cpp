#include "services/transcode/media_runs.hpp"

#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <charconv>
#include <limits>
#include <thread>

namespace varnica::services::transcode {
namespace {

using platform::OutputMode;

// How often a watched run looks at its child and its stop test.
constexpr std::chrono::milliseconds kWatchInterval{10};

std::optional<double> read_f64(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string trimmed_output(const platform::ProcessResult& r) {
  const std::string text = utf8_lossy(r.stdout_bytes);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The trimmed standard output of a successful ffprobe run; nothing for a failed run,
// `abandoned` set when the stop test ended it.
std::optional<std::string> ffprobe_output(std::vector<std::string> args, const std::string& path,
                                          std::chrono::milliseconds limit, const StopTest& stop,
                                          bool& abandoned) {
  args.push_back(ffmpeg_file_argument(path));
  auto run = run_watched("ffprobe", args, limit, stop);
  if (!run) return std::nullopt;
  if (run->abandoned()) {
    abandoned = true;
    return std::nullopt;
  }
  if (!run->result->succeeded()) return std::nullopt;
  return trimmed_output(*run->result);
}

// The facts of one stream object, field by field.
void read_stream_facts(const nlohmann::json& s, SourceInfo& info) {
  auto dimension = [&](const char* key, std::uint32_t& out) {
    const auto it = s.find(key);
    if (it == s.end() || !it->is_number_integer()) return;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX) {
      out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
  };
  dimension("width", info.width);
  dimension("height", info.height);
  const auto duration = s.find("duration");
  if (duration != s.end() && duration->is_string()) {
    info.duration = read_f64(duration->get_ref<const std::string&>()).value_or(0);
  }
  const auto rate = s.find("avg_frame_rate");
  if (rate == s.end() || !rate->is_string()) return;
  const std::string_view text = rate->get_ref<const std::string&>();
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return;
  const double num = read_f64(text.substr(0, slash)).value_or(0);
  const double den = read_f64(text.substr(slash + 1)).value_or(1);
  if (den > 0) info.fps = num / den;
}

}  // namespace

Result<WatchedRun> run_watched(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit, const StopTest& stop) {
  platform::ProcessOptions options;
  options.stdout_mode = OutputMode::Capture;
  options.stderr_mode = OutputMode::Capture;
  auto child = VARNICA_TRY(platform::Process::spawn(program, args, options));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Dropping the Process below kills its group while the child is still ours.
    if (child.has_exited()) return WatchedRun{child.wait()};
    if (stop && stop()) return WatchedRun{};
    if (std::chrono::steady_clock::now() >= deadline) {
      platform::ProcessResult timed_out;
      timed_out.timed_out = true;
      return WatchedRun{timed_out};
    }
    std::this_thread::sleep_for(kWatchInterval);
  }
}

void read_source_facts(std::string_view json_text, SourceInfo& info) {
  const auto root = nlohmann::json::parse(json_text, nullptr, false);
  if (!root.is_object()) return;
  const auto streams = root.find("streams");
  if (streams == root.end() || !streams->is_array()) return;
  const nlohmann::json* video = nullptr;
  bool audio = false;
  for (const auto& s : *streams) {
    if (!s.is_object()) continue;
    const auto type = s.find("codec_type");
    if (type == s.end() || !type->is_string()) continue;
    if (!video && *type == "video") video = &s;
    if (*type == "audio") audio = true;
  }
  info.has_audio = audio;
  info.duration = 0;
  if (video) read_stream_facts(*video, info);
  if (info.duration > 0) return;
  const auto format = root.find("format");
  if (format == root.end() || !format->is_object()) return;
  const auto duration = format->find("duration");
  if (duration != format->end() && duration->is_string()) {
    info.duration = read_f64(duration->get_ref<const std::string&>()).value_or(0);
  }
}

std::optional<SourceFacts> probe_source(const std::string& path, bool measure_gain,
                                        std::chrono::milliseconds probe_limit,
                                        std::chrono::milliseconds peak_limit,
                                        const StopTest& stop) {
  SourceFacts facts;
  SourceInfo& info = facts.info;
  // The audio measurement is the longest question and needs only to know that audio exists:
  // it starts beside the probe and is abandoned once the probe finds none.
  std::atomic<bool> no_audio{false};
  bool peak_stopped = false;
  std::thread peak;
  if (measure_gain) {
    peak = std::thread([&] {
      const StopTest stop_peak = [&] { return no_audio.load() || (stop && stop()); };
      facts.gain_db = detect_audio_peak(path, peak_limit, stop_peak, &peak_stopped);
    });
  }
  // One run answers every question: the first video stream's facts, the container's
  // duration for a stream without one, and whether any audio stream exists.
  bool stopped = false;
  if (auto out = ffprobe_output({"-v", "error", "-show_entries",
                                 "stream=codec_type,width,height,duration,avg_frame_rate:"
                                 "format=duration",
                                 "-of", "json"},
                                path, probe_limit, stop, stopped)) {
    read_source_facts(*out, info);
  }
  if (!info.has_audio) no_audio = true;
  if (peak.joinable()) peak.join();
  if (stopped) return std::nullopt;
  if (!info.has_audio) {
    facts.gain_db.reset();
  } else if (peak_stopped) {
    return std::nullopt;
  }
  return facts;
}

std::optional<double> detect_audio_peak(const std::string& path, std::chrono::milliseconds limit,
                                        const StopTest& stop, bool* abandoned) {
  auto run = run_watched("ffmpeg",
                         {"-i", ffmpeg_file_argument(path), "-vn", "-af", "volumedetect", "-t",
                          "15", "-f", "null", "-"},
                         limit, stop);
  if (!run) return std::nullopt;
  if (run->abandoned()) {
    if (abandoned) *abandoned = true;
    return std::nullopt;
  }
  if (!run->result->succeeded()) return std::nullopt;
  return gain_from_volumedetect(utf8_lossy(run->result->stderr_bytes));
}

}  // namespace varnica::services::transcode
