// The next transcode's source probe, started ahead: an ffprobe run and an FFmpeg audio peak
// run with the usual arguments, reading a SourceRelay address instead of a file. Each
// program spends about as long loading its libraries as it then spends on a short file,
// and a start waits for both before FFmpeg can begin; started ahead, they wait blocked in
// their first read, and the start that takes them hands them its file, so they are done
// in the time of their reading alone. Safe to call from any thread.
#pragma once
#include "services/transcode/media_runs.hpp"
#include "services/transcode/source_relay.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace varnica::services::transcode {

class WarmSourceRuns {
 public:
  WarmSourceRuns() = default;
  // Ends the waiting runs.
  ~WarmSourceRuns();
  WarmSourceRuns(const WarmSourceRuns&) = delete;
  WarmSourceRuns& operator=(const WarmSourceRuns&) = delete;

  // Starts a waiting pair unless one waits already (or the runs were shut down). A pair
  // that cannot start is left out: the next start then runs its probe on the file.
  void prepare();
  // The waiting pair, reading `source` from now on, their limits counted from now (the
  // peak run is ended when `measure_gain` is false). Nothing when no live pair waits, the
  // file cannot be opened, or its name is not that of a container that says what it is by
  // its own bytes (a reader of the relay sees no file name).
  std::optional<SourceRuns> take(const std::string& source, bool measure_gain,
                                 std::chrono::milliseconds probe_limit,
                                 std::chrono::milliseconds peak_limit);
  // Ends the waiting pair and every later prepare().
  void shutdown();

 private:
  struct Pair {
    platform::Process probe;
    platform::Process peak;
    std::string token;
  };
  std::mutex mutex_;
  bool ended_ = false;
  std::shared_ptr<SourceRelay> relay_;
  std::optional<Pair> waiting_;
};

}  // namespace varnica::services::transcode
