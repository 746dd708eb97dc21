// HLS transcode sessions: one FFmpeg conversion at a time into a private folder under the
// temporary folder, started by start(), served file by file through output_folder(), and
// ended by the next start, stop_all(), the idle limit, shutdown() or the manager's end.
// A start's source probe runs in programs started ahead of it, waiting for their file.
// All members are safe to call from any thread; start() blocks while it probes and waits
// for the first segment. The probe and audio-gain answers of the last few files are kept,
// so starting the same unchanged file again (a seek) goes straight to FFmpeg.
#pragma once
#include "core/result.hpp"
#include "services/transcode/command_line.hpp"
#include "services/transcode/media_runs.hpp"
#include "services/transcode/warm_source_runs.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

namespace varnica::services::transcode {

inline constexpr std::string_view kShutdownInProgress = "Application shutdown is in progress";
inline constexpr std::string_view kStartSuperseded = "Transcode start was superseded";
inline constexpr std::string_view kFfmpegExitedEarly = "FFmpeg exited early";
inline constexpr std::string_view kPlaylistTimeout = "Timeout waiting for HLS playlist";
// The file beside "hls" that names the process owning a work folder: "<pid> <start ticks>".
inline constexpr std::string_view kOwnerFileName = "owner";

struct TranscodeOptions {
  // Where the "transcode_" work folders go; empty: the system's temporary folder.
  std::filesystem::path temp_root;
  std::chrono::milliseconds poll_interval{100};
  int max_polls = 200;
  // A session whose FFmpeg still runs and none of whose files was fetched for this long is
  // stopped, so an abandoned player does not go on filling the disk.
  std::chrono::milliseconds idle_limit = std::chrono::minutes(10);
  std::chrono::milliseconds probe_limit = std::chrono::seconds(30);  // each ffprobe run
  std::chrono::milliseconds peak_limit = std::chrono::seconds(60);
  // The encoder capabilities; nothing: the process-wide probe (encoder_caps()).
  std::optional<EncoderCaps> caps;
  // Each start's source probe runs in programs started ahead (WarmSourceRuns): one pair
  // after prepare_next_probe() and after each start that found its stream ready.
  bool warm_source_runs = true;
};

struct TranscodeStart {
  std::string stream_id;
  std::string stream_url;
  double duration = 0;
  double start_position = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct TranscodeSession;

// A source file as a start found it: its path, the file it named then (device, inode, size,
// modification and change times) and whether the audio gain was asked for. Equal identities
// get the same probe and gain answers.
struct SourceIdentity {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool with_gain = false;
  bool operator==(const SourceIdentity&) const = default;
};
// The identity of the regular file `source` names now; nothing when it names none.
std::optional<SourceIdentity> source_identity(const std::string& source, bool with_gain);

class TranscodeManager {
 public:
  // Removes the work folders that a process no longer running left behind.
  explicit TranscodeManager(TranscodeOptions options = {});
  // Stops every session.
  ~TranscodeManager();
  TranscodeManager(const TranscodeManager&) = delete;
  TranscodeManager& operator=(const TranscodeManager&) = delete;

  // Stops every session (its FFmpeg at once, its folder once the new FFmpeg runs), probes
  // `source` unless an earlier start probed the same unchanged file with the same need of
  // the gain, starts FFmpeg and returns once the playlist and a
  // first segment of more than 1000 bytes exist. The error's message is the text for the
  // client (kShutdownInProgress, kStartSuperseded, "Failed to create temp dir: ...", "Failed
  // to spawn FFmpeg: ...", kFfmpegExitedEarly, kPlaylistTimeout); a failed start leaves no
  // process and no folder behind.
  Result<TranscodeStart> start(const std::string& source, double start_position,
                               const TranscodeQuality& quality, bool force_cfr);
  // Ends every session (FFmpeg killed and reaped, folder removed) and makes every start in
  // progress fail as superseded. Never fails.
  void stop_all();
  // Ends the one session `stream_id` (FFmpeg killed and reaped, folder removed), leaving the
  // others and any start in progress; false when no such session exists.
  bool stop(std::string_view stream_id);
  // Refuses every later start, ends the starts in progress and then every session.
  void shutdown();
  // Starts the next start's source probe ahead of its file (see WarmSourceRuns), when the
  // options ask for it. Returns once the programs are started.
  void prepare_next_probe();

  // The output folder of the session `stream_id`, counting as a fetch; nothing when no
  // such session exists.
  std::optional<std::filesystem::path> output_folder(std::string_view stream_id);

  const std::filesystem::path& temp_root() const { return temp_root_; }

 private:
  bool superseded(std::uint64_t generation) const;
  // The probe and gain answers of an earlier start for the same unchanged file (a seek
  // starts again from there), kept for the last kKnownFactsKept files.
  std::optional<SourceFacts> known_facts(const SourceIdentity& identity);
  void keep_facts(const SourceIdentity& identity, const SourceFacts& facts);
  static constexpr std::size_t kKnownFactsKept = 16;
  // Under state_lock_: raises the generation and ends every session.
  std::uint64_t raise_generation_and_stop();
  void watch_idle();

  const TranscodeOptions options_;
  const std::filesystem::path temp_root_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> shutting_down_{false};
  std::shared_mutex start_lock_;
  std::mutex state_lock_;
  // Sessions by stream id; the folder lookups of the stream route hold it only briefly.
  std::mutex sessions_mutex_;
  std::map<std::string, std::unique_ptr<TranscodeSession>, std::less<>> sessions_;
  std::mutex facts_mutex_;
  std::deque<std::pair<SourceIdentity, SourceFacts>> known_facts_;
  WarmSourceRuns warm_runs_;
  // The idle watch and its wake-up (a new session, the end).
  std::mutex idle_mutex_;
  std::condition_variable idle_wake_;
  bool ending_ = false;
  std::thread idle_thread_;
};

// The owner line of this process, as written into kOwnerFileName.
std::string owner_record();
// Removes every "transcode_" folder in `temp_root` whose owner file names a process that
// is gone (a folder without one is left alone: it may be a start still being set up).
void remove_orphaned_work_folders(const std::filesystem::path& temp_root);

}  // namespace varnica::services::transcode
