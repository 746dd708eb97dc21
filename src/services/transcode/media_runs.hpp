// The ffprobe and FFmpeg runs that come before a transcode and the audio-gain answer: the
// source probe and the audio peak measurement. Each run is bounded in time and
// may be abandoned at once through a stop test (its child is then killed and reaped).
// Blocking; safe on any thread.
#pragma once
#include "core/result.hpp"
#include "platform/process.hpp"
#include "services/transcode/command_line.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::transcode {

// Asked about every few milliseconds while a child runs; true abandons the run.
using StopTest = std::function<bool()>;

// How a watched run ended: with the child's result (a time-out included), or abandoned.
struct WatchedRun {
  std::optional<platform::ProcessResult> result;  // nothing when abandoned
  bool abandoned() const { return !result; }
};

// Runs `program` with both outputs captured until it exits, `limit` passes (the result is
// then `timed_out`) or `stop` answers true. Fails only when the program cannot be started.
Result<WatchedRun> run_watched(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit, const StopTest& stop = {});

// One started child under watch, both outputs captured. It ends by itself (its result is
// kept), past its deadline (a timed-out result) or abandoned (no result); dropping the
// child kills its group and reaps it.
struct WatchedChild {
  std::optional<platform::Process> child;
  std::chrono::steady_clock::time_point deadline;
  std::optional<platform::ProcessResult> result;
  bool abandoned = false;

  bool running() const { return child.has_value(); }
  // Takes the result of a child that has ended.
  void look();
  // Ends a child past its deadline; true when it did.
  bool past_limit(std::chrono::steady_clock::time_point now);
  void abandon();
};

// `child` under watch until `deadline`.
WatchedChild watch_child(platform::Process child, std::chrono::steady_clock::time_point deadline);
// Starts `program` with both outputs captured.
Result<platform::Process> spawn_captured(const std::string& program,
                                         const std::vector<std::string>& args);
// The same, watched, with its deadline `limit` from now.
Result<WatchedChild> start_watched_child(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit);

// The arguments of the source probe (ffprobe) and of the audio peak measurement (ffmpeg)
// reading `input`: a file argument (ffmpeg_file_argument) or a URL.
std::vector<std::string> source_probe_args(const std::string& input);
std::vector<std::string> audio_peak_args(const std::string& input);

struct SourceFacts {
  SourceInfo info;
  std::optional<double> gain_db;  // the audio peak's attenuation, when measured and found
  // Every run the answer needed exited with status 0 (none failed, timed out or could not
  // start), so the same file gives the same answer again.
  bool complete = false;
};

// The runs of one source probe, started: the ffprobe run and, when the gain is measured,
// the audio peak measurement (each absent when it could not start).
struct SourceRuns {
  // What the runs read from while they run (a relay address), let go after them.
  std::shared_ptr<void> input_hold;
  std::optional<WatchedChild> probe;
  std::optional<WatchedChild> peak;
};

// Starts both runs on the file `path`, the probe limited to `probe_limit` and the
// measurement to `peak_limit`.
SourceRuns start_source_runs(const std::string& path, bool measure_gain,
                             std::chrono::milliseconds probe_limit,
                             std::chrono::milliseconds peak_limit);

// The source facts from the probe's run: the first video stream's size, duration and
// average frame rate (read by field name), the container's duration when the stream has
// none, and whether an audio stream exists; a failed run keeps the defaults. With
// `measure_gain`, detect_audio_peak's measurement, which counts only when the source has
// audio (it is abandoned once the probe finds none). Both are watched from the calling
// thread. Nothing when `stop` abandoned a run.
std::optional<SourceFacts> finish_source_runs(SourceRuns runs, bool measure_gain,
                                              const StopTest& stop = {});

// Reads the probe's JSON (every stream's type, the first video stream's facts, the
// container's duration) into `info`, field by field.
void read_source_facts(std::string_view json_text, SourceInfo& info);

// The attenuation for the first 15 s of the file's audio (FFmpeg's volumedetect), or
// nothing when FFmpeg cannot start, fails, passes `limit` or finds no level. `abandoned`,
// when given, is set when `stop` ended the run.
std::optional<double> detect_audio_peak(const std::string& path, std::chrono::milliseconds limit,
                                        const StopTest& stop = {}, bool* abandoned = nullptr);

}  // namespace varnica::services::transcode
