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

struct SourceFacts {
  SourceInfo info;
  std::optional<double> gain_db;  // the audio peak's attenuation, when measured and found
  // Every run the answer needed exited with status 0 (none failed, timed out or could not
  // start), so the same file gives the same answer again.
  bool complete = false;
};

// The source facts from one ffprobe run limited to `probe_limit`: the first video stream's
// size, duration and average frame rate (read by field name), the container's duration when
// the stream has none, and whether an audio stream exists. A failed run keeps the defaults.
// With `measure_gain`, detect_audio_peak's measurement (limited to `peak_limit`) runs beside
// the probe, both started at once and watched from the calling thread, and counts only when
// the source has audio (it is abandoned once the probe finds none). Nothing when `stop`
// abandoned a run.
std::optional<SourceFacts> probe_source(const std::string& path, bool measure_gain,
                                        std::chrono::milliseconds probe_limit,
                                        std::chrono::milliseconds peak_limit,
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
