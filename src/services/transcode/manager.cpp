/*
 * Runs HLS conversions: start() retires the current sessions, learns the source's facts, spawns
 * FFmpeg into a fresh work folder and publishes a session once a first segment is there. A session
 * owns its child process and its folder, so ending one comes down to moving it out of the map and
 * dropping it. Newer starts and stop_all() raise a generation number, which a start in progress
 * compares with its own to learn that it must give up. Where state_lock_ and sessions_mutex_ are
 * both held, state_lock_ is taken first. A background thread drops sessions whose FFmpeg runs on
 * with nobody fetching.
 */
#include "services/transcode/manager.hpp"

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "services/transcode/media_runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnica::services::transcode {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "varnica_lib::services::transcode";
constexpr std::string_view kWorkFolderPrefix = "transcode_";
constexpr std::uintmax_t kReadySegmentBytes = 1000;

std::int64_t now_ticks() {
  return Clock::now().time_since_epoch().count();
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Creates `dir` with mode 0700; an existing name fails.
Result<void> make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return Error::io(std::strerror(errno));
  return ok();
}

Result<void> write_owner_file(const fs::path& work_dir) {
  std::ofstream out(work_dir / kOwnerFileName, std::ios::trunc);
  out << owner_record() << '\n';
  // Closing before the test flushes the buffer, so a write that fails only then, on a full disk
  // for example, is still reported.
  out.close();
  if (!out) return Error::io("cannot write the owner file");
  return ok();
}

// Looks at the name itself without following a symbolic link; a link, a missing file or any error
// counts as size 0, which start() reads as "not there yet".
std::uintmax_t regular_file_size(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || ec) return 0;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Wakes a waiting start as soon as FFmpeg writes, renames or closes a file in the output
// folder, so the first segment is seen when it lands rather than at the next poll.
class FolderWakeup {
 public:
  // Non-blocking, because wait() reads until the queue is empty and would otherwise hang on the
  // last read.
  explicit FolderWakeup(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_.fd >= 0 &&
        ::inotify_add_watch(fd_.fd, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      // Without a watch the descriptor is dropped, and wait() falls back to plain sleeping:
      // readiness is then seen at the end of a poll interval instead of at once.
      fd_ = platform::UniqueFd();
    }
  }
  // Sleeps until `until` or until something happened in the folder, whichever comes first.
  void wait(Clock::time_point until) {
    // Rounded up: with 0.4 ms left, rounding down would give 0 and return at once, and the
    // caller's loop would spin until the time came.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    if (fd_.fd < 0) {
      std::this_thread::sleep_until(until);
      return;
    }
    pollfd p{fd_.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    alignas(inotify_event) char buffer[4096];
    // Empties the queue without looking at the events, since the caller checks the files itself.
    // Events left unread would make the next poll() return immediately.
    while (::read(fd_.fd, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  platform::UniqueFd fd_;
};

}  // namespace

// One running conversion. Its owner (a start, then the map) alone touches the child.
struct TranscodeSession {
  std::optional<platform::Process> child;
  std::string stream_id;
  fs::path output_dir;
  fs::path work_dir;
  double duration = 0;
  double start_position = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool ready = false;
  // Set at creation, so a session that nobody has fetched from yet still gets the whole idle
  // limit.
  std::atomic<std::int64_t> last_fetch{now_ticks()};

  ~TranscodeSession() { stop(); }

  // Kills FFmpeg's group and reaps it, leaving the folder for stop().
  void end_ffmpeg() {
    if (child) child->terminate();
    child.reset();
  }
  // Kills FFmpeg's group and reaps it, then removes the work folder. A second stop finds
  // nothing left to do.
  void stop() {
    // FFmpeg has to be gone first, or it could write new files into the folder while it is being
    // removed.
    end_ffmpeg();
    std::error_code ec;
    // An empty work_dir means that this session owns no folder; start() clears it when the folder
    // could not be created.
    if (!work_dir.empty() && fs::exists(fs::symlink_status(work_dir, ec))) {
      fs::remove_all(work_dir, ec);
    }
  }
  bool ffmpeg_running() const { return child && !child->has_exited(); }
};

std::string owner_record() {
  const int pid = static_cast<int>(::getpid());
  // The start time tells this process from a later one that was given the same pid.
  return fmt::format("{} {}", pid, platform::process_start_time(pid).value_or(0));
}

void remove_orphaned_work_folders(const fs::path& temp_root) {
  std::error_code ec;
  for (fs::directory_iterator it(temp_root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (!dir.filename().string().starts_with(kWorkFolderPrefix)) continue;
    std::error_code st;
    if (!fs::is_directory(fs::symlink_status(dir, st))) continue;
    std::ifstream in(dir / kOwnerFileName);
    long long pid = 0;
    std::uint64_t ticks = 0;
    // A missing, half-written or out-of-range owner record proves nothing about the owner, so the
    // folder stays.
    if (!(in >> pid >> ticks) || pid <= 0 || pid > INT32_MAX) continue;
    // A pid that no longer exists gives no start time, which never equals a number, and a reused
    // pid gives a different one; both go on to the removal. A match means the owner still runs.
    if (platform::process_start_time(static_cast<int>(pid)) == ticks) continue;
    fs::remove_all(dir, st);
    log_info(kLogTarget,
             "[Transcode] Removed the work folder of an ended program: " + dir.string());
  }
}

TranscodeManager::TranscodeManager(TranscodeOptions options)
    : options_(std::move(options)), temp_root_([&] {
        if (!options_.temp_root.empty()) return options_.temp_root;
        std::error_code ec;
        auto t = fs::temp_directory_path(ec);
        return ec ? fs::path("/tmp") : t;
      }()) {
  remove_orphaned_work_folders(temp_root_);
  idle_thread_ = std::thread([this] { watch_idle(); });
}

TranscodeManager::~TranscodeManager() {
  {
    // Set under the mutex so that the idle thread cannot miss it between testing ending_ and going
    // to sleep. The thread is joined before shutdown() and before the members it uses are
    // destroyed.
    std::lock_guard lock(idle_mutex_);
    ending_ = true;
  }
  idle_wake_.notify_all();
  idle_thread_.join();
  shutdown();
}

std::optional<SourceIdentity> source_identity(const std::string& source, bool with_gain) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto ns = [](const timespec& t) {
    // Seconds and nanoseconds become one count: 1700000000 s and 5 ns give 1700000000000000005,
    // which fits in 64 signed bits.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return SourceIdentity{source,
                        static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        ns(st.st_mtim),
                        ns(st.st_ctim),
                        with_gain};
}

std::optional<SourceFacts> TranscodeManager::known_facts(const SourceIdentity& identity) {
  std::lock_guard lock(facts_mutex_);
  for (const auto& [known, facts] : known_facts_) {
    if (known == identity) return facts;
  }
  return std::nullopt;
}

void TranscodeManager::keep_facts(const SourceIdentity& identity, const SourceFacts& facts) {
  std::lock_guard lock(facts_mutex_);
  // An equal entry goes first, so an identity is held once and its newest facts sit at the back.
  // With 16 entries left the oldest is dropped before adding; a lookup does not renew an entry's
  // place.
  std::erase_if(known_facts_, [&](const auto& entry) { return entry.first == identity; });
  if (known_facts_.size() >= kKnownFactsKept) known_facts_.pop_front();
  known_facts_.emplace_back(identity, facts);
}

bool TranscodeManager::superseded(std::uint64_t generation) const {
  // A start that drew generation 5 is superseded as soon as another start or stop_all() raises the
  // counter to 6. Shutdown counts as well, without a raise.
  return shutting_down_.load() || generation_.load() != generation;
}

std::uint64_t TranscodeManager::raise_generation_and_stop() {
  const std::uint64_t generation = ++generation_;
  decltype(sessions_) ended;
  {
    std::lock_guard lock(sessions_mutex_);
    // The sessions are taken out under the lock but dropped after it, so output_folder() does not
    // wait while processes are killed and folders deleted.
    ended.swap(sessions_);
  }
  ended.clear();  // each session stops as it is dropped
  return generation;
}

void TranscodeManager::stop_all() {
  std::lock_guard lock(state_lock_);
  raise_generation_and_stop();
}

bool TranscodeManager::stop(std::string_view stream_id) {
  std::unique_ptr<TranscodeSession> ended;
  {
    std::lock_guard lock(sessions_mutex_);
    const auto it = sessions_.find(stream_id);
    if (it == sessions_.end()) return false;
    // Once moved out, the session can no longer be found by output_folder(). The generation stays
    // as it is, which is why a start in progress is not disturbed.
    ended = std::move(it->second);
    sessions_.erase(it);
  }
  return true;  // the session stops as it is dropped, outside the lock
}

void TranscodeManager::shutdown() {
  // The flag goes up before the exclusive lock is requested. A start holds the shared side for its
  // whole run, so when the lock is granted none is left that could publish a session after
  // stop_all(), and later ones see the flag and fail.
  shutting_down_ = true;
  // Probing and waiting starts notice the flag within one watch or poll step and end.
  std::unique_lock starts(start_lock_);
  stop_all();
  warm_runs_.shutdown();
}

void TranscodeManager::prepare_next_probe() {
  if (options_.warm_source_runs && !shutting_down_) warm_runs_.prepare();
}

std::optional<fs::path> TranscodeManager::output_folder(std::string_view stream_id) {
  std::lock_guard lock(sessions_mutex_);
  const auto it = sessions_.find(stream_id);
  if (it == sessions_.end()) return std::nullopt;
  it->second->last_fetch = now_ticks();
  return it->second->output_dir;
}

void TranscodeManager::watch_idle() {
  // A quarter of the limit, kept between 1 ms and 30 s: a 40 s limit is checked every 10 s, while
  // the default 10 minutes would give 150 s and is checked every 30 s. A session may therefore
  // outlive its limit by about one interval.
  const auto interval = std::clamp(options_.idle_limit / 4, std::chrono::milliseconds(1),
                                   std::chrono::milliseconds(std::chrono::seconds(30)));
  // Converted to the steady clock's own ticks, the unit of now_ticks() and last_fetch.
  const auto limit = std::chrono::duration_cast<Clock::duration>(options_.idle_limit).count();
  std::unique_lock idle(idle_mutex_);
  while (!idle_wake_.wait_for(idle, interval, [&] { return ending_; })) {
    // Released during the sweep, so the destructor can set ending_ without waiting for sessions to
    // be torn down.
    idle.unlock();
    decltype(sessions_) idle_sessions;
    {
      std::lock_guard state(state_lock_);
      std::lock_guard lock(sessions_mutex_);
      const auto now = now_ticks();
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        const auto& s = *it->second;
        // A session whose FFmpeg has finished is left in place however old its last fetch is: its
        // folder no longer grows and can still be served.
        if (s.ffmpeg_running() && now - s.last_fetch.load() > limit) {
          // The iterator moves on before its node is taken out, because extracting a node makes
          // that iterator unusable for the map.
          idle_sessions.insert(sessions_.extract(it++));
        } else {
          ++it;
        }
      }
    }
    for (const auto& [id, session] : idle_sessions) {
      log_info(kLogTarget,
               fmt::format(
                   "[Transcode {}] Stopped: no file fetched for {} s", id,
                   std::chrono::duration_cast<std::chrono::seconds>(options_.idle_limit).count()));
    }
    // The sessions stop here, with none of the manager's locks held.
    idle_sessions.clear();
    idle.lock();
  }
}

Result<TranscodeStart> TranscodeManager::start(const std::string& source, double start_position,
                                               const TranscodeQuality& quality, bool force_cfr) {
  auto fail = [](std::string_view text) { return Error::other(std::string(text)); };
  // Declared first and so released last: the local session and the retired ones are cleaned up
  // before shutdown() can get past this lock.
  std::shared_lock start_guard(start_lock_);
  std::uint64_t generation = 0;
  // The sessions this start ends: their FFmpeg is killed here, before the probe, and their
  // folders (a long stream's holds thousands of segments) are removed once this start's
  // FFmpeg runs, or when the start fails.
  decltype(sessions_) retired;
  {
    std::lock_guard lock(state_lock_);
    if (shutting_down_) return fail(kShutdownInProgress);
    generation = ++generation_;
    {
      std::lock_guard sessions(sessions_mutex_);
      retired.swap(sessions_);
    }
    for (auto& [id, ended] : retired) ended->end_ffmpeg();
  }
  const auto stream_id = random_uuid_v4();
  if (!stream_id) return fail("Failed to create a stream id");
  auto interrupted = [&] { return fail(shutting_down_ ? kShutdownInProgress : kStartSuperseded); };

  // A stream copy leaves the audio unencoded, so there is no gain to measure. The flag is part of
  // the identity, which keeps facts without a gain from answering a start that needs one.
  const bool measure_gain = !quality.stream_copy;
  const auto identity = source_identity(source, measure_gain);
  auto facts = identity ? known_facts(*identity) : std::nullopt;
  if (!facts) {
    auto runs =
        options_.warm_source_runs
            ? warm_runs_.take(source, measure_gain, options_.probe_limit, options_.peak_limit)
            : std::nullopt;
    if (!runs) {
      runs = start_source_runs(source, measure_gain, options_.probe_limit, options_.peak_limit);
    }
    facts =
        finish_source_runs(std::move(*runs), measure_gain, [&] { return superseded(generation); });
    if (!facts) return interrupted();
    // The identity is taken again after the probe. If the file changed meanwhile, the facts may
    // belong to neither state and are not kept; incomplete facts are not kept either, so the next
    // start probes again.
    if (identity && facts->complete && source_identity(source, measure_gain) == identity) {
      keep_facts(*identity, *facts);
    }
  }
  const SourceInfo& info = facts->info;
  log_info(kLogTarget,
           fmt::format("[Transcode] Detected: {}x{}, {:.1f}s, {:.2f}fps, audio={}", info.width,
                       info.height, info.duration, info.fps, info.has_audio ? "true" : "false"));
  if (superseded(generation)) return fail(kStartSuperseded);

  auto session = std::make_unique<TranscodeSession>();
  session->stream_id = *stream_id;
  session->work_dir = temp_root_ / (std::string(kWorkFolderPrefix) + stream_id->substr(0, 8));
  session->output_dir = session->work_dir / "hls";
  session->duration = info.duration;
  session->start_position = start_position;
  session->width = info.width;
  session->height = info.height;
  if (auto made = make_private_dir(session->work_dir); !made) {
    session->work_dir.clear();  // not ours: leave it alone
    return fail("Failed to create temp dir: " + made.error().message);
  }
  if (auto made = make_private_dir(session->output_dir); !made) {
    return fail("Failed to create temp dir: " + made.error().message);
  }
  if (auto written = write_owner_file(session->work_dir); !written) {
    return fail("Failed to create temp dir: " + written.error().message);
  }

  const auto args =
      build_transcode_args(source, session->output_dir, start_position, quality, force_cfr, info,
                           facts->gain_db, options_.caps ? *options_.caps : encoder_caps());
  log_info(kLogTarget, fmt::format("[Transcode {}] Starting FFmpeg: {}", *stream_id, joined(args)));
  FolderWakeup wakeup(session->output_dir);  // before the spawn, so no early file is missed
  auto child = platform::Process::spawn(args.front(), {args.begin() + 1, args.end()}, {});
  if (!child) return fail("Failed to spawn FFmpeg: " + child.error().message);
  session->child = std::move(*child);
  retired.clear();
  // Removing the old folders can take long, so the generation is tested again. From the spawn on,
  // an early return drops the session, which kills the new FFmpeg and removes its folder.
  if (superseded(generation)) return fail(kStartSuperseded);

  const fs::path playlist = session->output_dir / "playlist.m3u8";
  const fs::path first_segment =
      session->output_dir / (quality.stream_copy ? "segment_0.m4s" : "segment_0.ts");
  auto stream_ready = [&] {
    std::error_code ec;
    // The playlist alone is not enough: a segment of 1000 bytes still waits, one of 1001 is ready.
    return fs::exists(playlist, ec) && regular_file_size(first_segment) > kReadySegmentBytes;
  };
  // Each poll is one interval; within it the folder's changes wake the wait early, so the
  // stream is found ready when its segment lands. "Ready after" still counts polls.
  int polls = 0;
  auto poll_end = Clock::now();
  while (true) {
    if (polls == options_.max_polls) return fail(kPlaylistTimeout);
    ++polls;
    // Added to the previous end rather than to the current time, so delays do not add up. With the
    // defaults, 200 polls of 100 ms give up after about 20 s.
    poll_end += options_.poll_interval;
    if (superseded(generation)) return fail(kStartSuperseded);
    bool ready = stream_ready();
    // Tested only when the stream is not ready, so an FFmpeg that fails after producing its first
    // segment does not fail the start here.
    if (!ready && session->child && session->child->has_exited()) {
      // Reaped here; a clean exit goes on waiting (its last segment may still come in view).
      const int code = session->child->wait().exit_code;
      session->child.reset();
      if (code != 0) return fail(kFfmpegExitedEarly);
    }
    while (!ready && Clock::now() < poll_end) {
      wakeup.wait(poll_end);
      if (superseded(generation)) return fail(kStartSuperseded);
      ready = stream_ready();
    }
    if (ready) {
      session->ready = true;
      log_info(kLogTarget,
               fmt::format("[Transcode {}] Ready after {:.1f}s", *stream_id, polls * 0.1));
      prepare_next_probe();  // for the next start, now that this one's FFmpeg is under way
      break;
    }
  }

  TranscodeStart started{
      *stream_id,    fmt::format("/api/settings/transcode/stream/{}/playlist.m3u8", *stream_id),
      info.duration, start_position,
      info.width,    info.height};
  {
    std::lock_guard lock(state_lock_);
    // Tested under state_lock_, where other starts and stop_all() raise the generation. Either
    // they come first and this start fails, or the session is in the map by the time they clear
    // it.
    if (superseded(generation)) return fail(kStartSuperseded);
    // Declared before the sessions lock, so anything it holds is destroyed after that lock is
    // released.
    std::unique_ptr<TranscodeSession> replaced;
    std::lock_guard sessions(sessions_mutex_);
    auto& slot = sessions_[*stream_id];
    replaced = std::move(slot);
    slot = std::move(session);
  }
  return started;
}

}  // namespace varnica::services::transcode
