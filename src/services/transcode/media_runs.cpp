/*
 * Runs ffprobe and FFmpeg as watched children to learn a source's size, duration, frame rate,
 * audio and gain. A watched child ends either with a result, because it exited or passed its
 * deadline, or marked as abandoned, because the caller gave up on it. start_source_runs() launches
 * the probe and, on request, the audio measurement; finish_source_runs() then takes both over,
 * watches them from one thread and turns their output into facts. Fields that are absent or
 * unreadable in the probe's JSON give defaults or zeros rather than an error.
 */
#include "services/transcode/media_runs.hpp"

#include "core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <iterator>
#include <limits>
#include <span>

namespace varnica::services::transcode {
namespace {

using platform::OutputMode;

// How often a watched run looks at its child and its stop test.
constexpr std::chrono::milliseconds kWatchInterval{10};

std::optional<double> read_f64(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "23.976" is read, while "N/A", "12s" and the empty text give
  // nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::string trimmed_output(const platform::ProcessResult& r) {
  const std::string text = utf8_lossy(r.stdout_bytes);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  // For "  {}\n" the first kept character is at 2 and the last at 3, so two characters are taken.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

using Clock = std::chrono::steady_clock;

// Sleeps until one of the running watches' children ends, or one watch interval.
void wait_for_running(std::initializer_list<const WatchedChild*> watches) {
  // Two places suffice for the probe and the measurement. Null watches and those whose child is
  // already gone are skipped, so callers can pass both without checking.
  const platform::Process* children[2];
  std::size_t n = 0;
  for (const WatchedChild* w : watches) {
    if (w && w->child && n < std::size(children)) children[n++] = &*w->child;
  }
  platform::wait_for_exit(std::span(children, n), kWatchInterval);
}

std::optional<double> gain_of(const WatchedChild& peak) {
  if (!peak.result || !peak.result->succeeded()) return std::nullopt;
  // The volumedetect filter reports through FFmpeg's log, which goes to stderr, not stdout.
  return gain_from_volumedetect(utf8_lossy(peak.result->stderr_bytes));
}

// The facts of one stream object, field by field.
void read_stream_facts(const nlohmann::json& s, SourceInfo& info) {
  auto dimension = [&](const char* key, std::uint32_t& out) {
    const auto it = s.find(key);
    if (it == s.end() || !it->is_number_integer()) return;
    // A negative value or one above 32 bits leaves the field at its default instead of being cut
    // down to a wrong size.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX) {
      out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    }
  };
  dimension("width", info.width);
  dimension("height", info.height);
  const auto duration = s.find("duration");
  if (duration != s.end() && duration->is_string()) {
    // A duration such as "N/A" becomes 0, which makes read_source_facts() turn to the container's
    // duration.
    info.duration = read_f64(duration->get_ref<const std::string&>()).value_or(0);
  }
  const auto rate = s.find("avg_frame_rate");
  if (rate == s.end() || !rate->is_string()) return;
  const std::string_view text = rate->get_ref<const std::string&>();
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return;
  // "30000/1001" gives about 29.97. "0/0", used where no rate is known, has a zero denominator and
  // leaves fps as it was.
  const double num = read_f64(text.substr(0, slash)).value_or(0);
  const double den = read_f64(text.substr(slash + 1)).value_or(1);
  if (den > 0) info.fps = num / den;
}

}  // namespace

void WatchedChild::look() {
  // Asking has_exited() first keeps wait() from blocking. The child is cleared once its result is
  // stored, so a second look changes nothing.
  if (child && child->has_exited()) {
    result = child->wait();
    child.reset();
  }
}

bool WatchedChild::past_limit(Clock::time_point now) {
  if (!child || now < deadline) return false;
  // Dropping the process ends it, and a result marked as timed out takes its place. With the child
  // gone, a later call returns false, so the timeout is reported once.
  child.reset();
  result.emplace().timed_out = true;
  return true;
}

void WatchedChild::abandon() {
  // A child that has already ended keeps its result and is not marked, so giving up late does not
  // discard a finished answer.
  if (!child) return;
  child.reset();
  abandoned = true;
}

WatchedChild watch_child(platform::Process child, Clock::time_point deadline) {
  WatchedChild w;
  w.child = std::move(child);
  w.deadline = deadline;
  return w;
}

Result<platform::Process> spawn_captured(const std::string& program,
                                         const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  // Both streams are captured because the answers come from different ones: the probe's JSON from
  // stdout, the measurement's report from stderr.
  options.stdout_mode = OutputMode::Capture;
  options.stderr_mode = OutputMode::Capture;
  return platform::Process::spawn(program, args, options);
}

Result<WatchedChild> start_watched_child(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) {
  auto child = VARNICA_TRY(spawn_captured(program, args));
  // The limit counts from the moment the child has been spawned.
  return watch_child(std::move(child), Clock::now() + limit);
}

std::vector<std::string> source_probe_args(const std::string& input) {
  // One run answers every question: the first video stream's facts, the container's
  // duration for a stream without one, and whether any audio stream exists.
  return {"-v",
          "error",
          "-show_entries",
          "stream=codec_type,width,height,duration,avg_frame_rate:format=duration",
          "-of",
          "json",
          input};
}

std::vector<std::string> audio_peak_args(const std::string& input) {
  // Video is skipped, the decoded audio is thrown away and the run ends after 15 seconds of sound,
  // so a long film costs no more than a short clip.
  return {"-i", input, "-vn", "-af", "volumedetect", "-t", "15", "-f", "null", "-"};
}

Result<WatchedRun> run_watched(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit, const StopTest& stop) {
  auto w = VARNICA_TRY(start_watched_child(program, args, limit));
  while (true) {
    // Dropping the watch below kills the child's group while the child is still ours.
    w.look();
    // A finished child is noticed before the stop test and the limit, so its result is returned
    // even if both apply by now. A stop returns an empty run, a timeout one with a result.
    if (w.result) return WatchedRun{std::move(w.result)};
    if (stop && stop()) return WatchedRun{};
    if (w.past_limit(Clock::now())) return WatchedRun{std::move(w.result)};
    wait_for_running({&w});
  }
}

void read_source_facts(std::string_view json_text, SourceInfo& info) {
  // Parsing without exceptions: broken text gives a discarded value that is not an object, and
  // info stays untouched.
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
    // The first video stream supplies the facts and later ones are ignored, while an audio stream
    // counts wherever it stands in the list.
    if (!video && *type == "video") video = &s;
    if (*type == "audio") audio = true;
  }
  info.has_audio = audio;
  // Cleared so that the test below sees only what the stream itself reported; a zero there leads
  // to the container's duration.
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

SourceRuns start_source_runs(const std::string& path, bool measure_gain,
                             std::chrono::milliseconds probe_limit,
                             std::chrono::milliseconds peak_limit) {
  // The measurement, usually the longer run, starts first. A run that cannot start keeps
  // the defaults (the probe's) or gives no gain (the measurement's).
  SourceRuns runs;
  const std::string input = ffmpeg_file_argument(path);
  if (measure_gain) {
    if (auto started = start_watched_child("ffmpeg", audio_peak_args(input), peak_limit)) {
      runs.peak = std::move(*started);
    }
  }
  if (auto started = start_watched_child("ffprobe", source_probe_args(input), probe_limit)) {
    runs.probe = std::move(*started);
  }
  return runs;
}

// Returns nothing when the stop test cut off a run whose answer was needed. A run that failed or
// timed out still yields facts, marked as not complete.
std::optional<SourceFacts> finish_source_runs(SourceRuns runs, bool measure_gain,
                                              const StopTest& stop) {
  SourceFacts facts;
  SourceInfo& info = facts.info;
  // The audio measurement needs only to know that audio exists: both runs are watched
  // together from this thread, each child's end seen as it happens, and the measurement is
  // abandoned once the probe finds no audio.
  auto& probe = runs.probe;
  auto& peak = runs.peak;
  bool probe_read = false;
  while (true) {
    if (probe) probe->look();
    if (peak) peak->look();
    if (probe && !probe->running() && !probe_read) {
      // The probe's output is read once, on the first pass that finds it ended, whether by exit or
      // by timeout.
      probe_read = true;
      if (probe->result && probe->result->succeeded()) {
        read_source_facts(trimmed_output(*probe->result), info);
      }
      if (!info.has_audio && peak) peak->abandon();
    }
    const bool probing = probe && probe->running();
    const bool measuring = peak && peak->running();
    if (!probing && !measuring) break;
    if (stop && stop()) {
      if (probe) probe->abandon();
      if (peak) peak->abandon();
      break;
    }
    const auto now = Clock::now();
    const bool probe_ended = probe && probe->past_limit(now);
    const bool peak_ended = peak && peak->past_limit(now);
    // Goes round at once, so a probe that has just timed out is handled at the top without first
    // sleeping another interval.
    if (probe_ended || peak_ended) continue;
    wait_for_running({probe ? &*probe : nullptr, peak ? &*peak : nullptr});
  }
  if (probe && probe->abandoned) return std::nullopt;
  const auto succeeded = [](const std::optional<WatchedChild>& w) {
    return w && w->result && w->result->succeeded();
  };
  facts.complete = succeeded(probe);
  // Without audio the measurement was abandoned on purpose, so it neither makes the answer empty
  // nor counts against complete.
  if (!info.has_audio) return facts;
  if (peak) {
    if (peak->abandoned) return std::nullopt;
    facts.gain_db = gain_of(*peak);
  }
  // If the probe succeeded but a requested measurement timed out, complete turns false and start()
  // will not keep these facts for the next time.
  if (measure_gain) facts.complete = facts.complete && succeeded(peak);
  return facts;
}

std::optional<double> detect_audio_peak(const std::string& path, std::chrono::milliseconds limit,
                                        const StopTest& stop, bool* abandoned) {
  auto run = run_watched("ffmpeg", audio_peak_args(ffmpeg_file_argument(path)), limit, stop);
  if (!run) return std::nullopt;
  if (run->abandoned()) {
    // Tells a stopped run from a failed one, as both return nothing. The flag is only ever set to
    // true here, so the caller must clear it beforehand.
    if (abandoned) *abandoned = true;
    return std::nullopt;
  }
  WatchedChild ended;
  ended.result = std::move(run->result);
  return gain_of(ended);
}

}  // namespace varnica::services::transcode
