/*
 * Runs yt-dlp, both to download videos in the background and to ask for a page's metadata. A
 * submitted job first gets a record in WebDownloads and then a place in the runner's queue; a
 * worker thread takes it, starts the process, turns its output lines into progress and a file
 * name, and leaves the record Ready or Failed. Callers follow a download only through that record.
 * The queue, the running count and the stop flag change under the runner's mutex, and stop() has
 * to come before the workers are joined.
 */
#include "playback/svp_web.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

namespace varnica::playback {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The most a line of yt-dlp's output may grow before it is handed on in pieces.
constexpr std::size_t kReadBuffer = 8192;

bool has_text(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// from_chars takes no leading "+", so that is stripped first. The whole text has to be a number:
// "12.5" gives 12.5, while "12.5x" gives nothing.
std::optional<double> read_percentage(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void set_failed(WebDownloads& downloads, const std::string& id, std::string error) {
  downloads.update(id, [&](WebDownload& d) {
    d.status = WebDownloadStatus::Failed;
    d.error = std::move(error);
  });
}

// One line of yt-dlp's output, applied to the record.
void apply_line(WebDownloads& downloads, const std::string& id, std::string_view line) {
  if (has_text(line, "[download]") && has_text(line, "%")) {
    if (const auto progress = parse_download_progress(line)) {
      downloads.update(id, [&](WebDownload& d) { d.progress = *progress; });
    }
  }
  // The last name reported wins. Separate streams first announce their own files, say "a.f137.mp4"
  // and "a.f140.m4a", and the Merger line then replaces those with the final "a.mp4".
  std::optional<std::string> named;
  if (has_text(line, "[Merger] Merging formats into")) {
    named = extract_download_path(line);
  } else if (has_text(line, "[download] Destination:") && !has_text(line, "has already")) {
    named = extract_download_path(line);
  }
  if (named) downloads.update(id, [&](WebDownload& d) { d.filename = *named; });
  if (has_text(line, "has already been downloaded")) {
    if (auto path = extract_download_path(line)) {
      downloads.update(id, [&](WebDownload& d) {
        d.filename = std::move(*path);
        d.progress = 100;
      });
    }
  }
}

// Bounds how long a silent child can delay noticing `stop`, since poll returns at least this
// often.
constexpr int kStopPollMs = 200;

// Reads `fd` line by line until its end, a read error or a line that is not UTF-8, or until
// `stop` is set (then false).
bool read_lines(int fd, const std::function<void(std::string_view)>& on_line,
                const std::atomic<bool>* stop) {
  // Carries an unfinished line from one read to the next: after "a\nb\nc" arrives, "a" and "b" are
  // delivered and "c" waits here for the rest of its line.
  std::string pending;
  char buffer[kReadBuffer];
  const auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return false;
    on_line(line);
    return true;
  };
  for (;;) {
    if (stop && stop->load()) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kStopPollMs);
    if (ready < 0 && errno != EINTR) break;
    // A timeout or an interrupted poll goes back to the stop check. Hang-ups need no case of their
    // own: poll reports them as ready and read then returns 0, which ends the loop.
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Returns true because bad text is not a stop: the caller goes on to wait for the child and
      // judges the download by its exit code.
      if (!deliver(pending.substr(start, nl + 1 - start))) return true;
    }
    pending.erase(0, start);
  }
  // Output may end without a final line break, so what is left is handed on as a last line.
  if (!pending.empty()) deliver(std::move(pending));
  return true;
}

struct FileTimes {
  std::int64_t modified_ns;
  std::int64_t changed_ns;
};

std::int64_t timespec_ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Uses the wall clock because the result is compared with file change times, which count from the
// same epoch; a monotonic clock would not be comparable.
std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return timespec_ns(t);
}

// The regular file of `folder` with the latest modification time among those created or
// changed since `since_ns` (the inode's change time, which yt-dlp cannot set back as it may
// the modification time); the first listed wins a tie.
std::optional<std::string> newest_file_since(const fs::path& folder, std::int64_t since_ns) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<std::int64_t, fs::path>> best;
  for (const auto& entry : it) {
    struct stat st {};
    // lstat does not follow symbolic links, so links are passed over like directories, as is an
    // entry that vanished after it was listed.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const FileTimes times{timespec_ns(st.st_mtim), timespec_ns(st.st_ctim)};
    if (times.changed_ns < since_ns) continue;
    if (!best || times.modified_ns > best->first) best = {times.modified_ns, entry.path()};
  }
  if (!best) return std::nullopt;
  return best->second.string();
}

}  // namespace

std::string_view web_download_status_name(WebDownloadStatus status) {
  switch (status) {
    case WebDownloadStatus::Downloading:
      return "downloading";
    case WebDownloadStatus::Ready:
      return "ready";
    case WebDownloadStatus::Failed:
      return "failed";
    case WebDownloadStatus::Queued:
      return "queued";
  }
  // Reached only by a value that is none of the enumerators.
  return "failed";
}

// Each key is present in the result, with null for an unset error or file name. JSON has no NaN or
// infinity, so a progress that is not finite is written as null too.
json web_download_json(std::string_view id, const WebDownload& record) {
  return {{"download_id", id},
          {"error", record.error ? json(*record.error) : json()},
          {"filename", record.filename ? json(*record.filename) : json()},
          {"progress", std::isfinite(record.progress) ? json(record.progress) : json()},
          {"status", web_download_status_name(record.status)}};
}

// Makes room at the limit by dropping the finished record with the lowest sequence: among 1
// (Downloading), 3 (Ready) and 5 (Failed), 3 goes. Returns false when no record is finished, so
// active downloads are never evicted. The mutex keeps the size check, the eviction and the
// insertion one step for concurrent callers.
bool WebDownloads::add(const std::string& id, WebDownloadStatus status) {
  std::lock_guard lock(add_mutex_);
  if (records_.size() >= kMaxWebDownloads) {
    std::optional<std::pair<std::uint64_t, std::string>> oldest;
    for (const auto& key : records_.collect([](const WebDownload& d) {
           return d.status == WebDownloadStatus::Ready || d.status == WebDownloadStatus::Failed;
         })) {
      records_.read(key, [&](const WebDownload& d) {
        if (!oldest || d.sequence < oldest->first) oldest = {d.sequence, key};
      });
    }
    if (!oldest) return false;
    WebDownload dropped;
    records_.take(oldest->second, dropped);
  }
  WebDownload record;
  record.status = status;
  record.sequence = next_sequence_++;
  records_.insert(id, record);
  return true;
}

bool WebDownloads::update(std::string_view id, const std::function<void(WebDownload&)>& fn) {
  return records_.write(id, fn);
}

std::optional<WebDownload> WebDownloads::get(std::string_view id) const {
  std::optional<WebDownload> copy;
  records_.read(id, [&](const WebDownload& d) { copy = d; });
  return copy;
}

// "720p" gives "bestvideo[height<=720]+bestaudio/best[height<=720]/best". yt-dlp tries the
// alternatives between slashes in order, so the closing "best" can exceed the requested height
// when nothing else fits. An unknown quality sets no height limit.
std::string web_format_selector(std::string_view quality) {
  std::string_view height;
  if (quality == "360p") height = "360";
  if (quality == "480p") height = "480";
  if (quality == "720p") height = "720";
  if (quality == "1080p") height = "1080";
  if (quality == "1440p") height = "1440";
  if (quality == "2160p" || quality == "4k") height = "2160";
  if (height.empty()) return "bestvideo+bestaudio/best";
  return fmt::format("bestvideo[height<={0}]+bestaudio/best[height<={0}]/best", height);
}

std::optional<double> parse_download_progress(std::string_view line) {
  if (!has_text(line, "[download]") || !has_text(line, "%")) return std::nullopt;
  std::string_view rest = trim_unicode_space(line);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t\r\n\v\f"), rest.size());
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    // The first word that ends in "%" and reads as a number decides: in "[download]  42.5% of
    // 10.00MiB" that is 42.5. A word such as "~50%" is passed over and the search goes on.
    if (!word.ends_with('%')) continue;
    while (word.ends_with('%')) word.remove_suffix(1);
    if (const auto value = read_percentage(word)) return std::clamp(*value, 0.0, 100.0);
  }
  return std::nullopt;
}

// Takes what lies between the first and the last double quote, so quotes inside the path survive.
// Without such a pair, the trimmed text after "Destination:" is used, and an empty one counts as
// no path.
std::optional<std::string> extract_download_path(std::string_view line) {
  const std::size_t first = line.find('"');
  const std::size_t last = line.rfind('"');
  if (first != std::string_view::npos && last > first) {
    return std::string(line.substr(first + 1, last - first - 1));
  }
  constexpr std::string_view kDestination = "Destination:";
  const std::size_t at = line.find(kDestination);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view path = trim_unicode_space(line.substr(at + kDestination.size()));
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

// Starts the program instead of looking for its file, so it blocks the caller until yt-dlp answers
// or kYtDlpVersionLimit runs out.
bool yt_dlp_available() {
  platform::ProcessOptions options;
  options.time_limit = kYtDlpVersionLimit;
  const auto ran = platform::run_process(std::string(kYtDlp), {"--version"}, options);
  return ran && ran->succeeded();
}

// Blocks the calling thread until the download has ended or `stop` is seen. The outcome goes into
// the record, not to the caller.
void run_web_download(WebDownloads& downloads, const WebDownloadJob& job,
                      const std::atomic<bool>* stop) {
  // A file found by the fallback search must be this task's own, not an older download's.
  const std::int64_t started = now_ns();
  const std::string output_template = (job.folder / "%(title)s-%(id)s.%(ext)s").string();
  platform::ProcessOptions options;
  options.stdout_mode = platform::OutputMode::Pipe;
  // read_lines depends on --newline, which puts each progress report on a line of its own. The
  // "--" keeps a URL that begins with "-" from being read as an option.
  auto spawned = platform::Process::spawn(
      std::string(kYtDlp),
      {"--no-playlist", "--newline", "--progress", "--socket-timeout",
       std::string(kYtDlpSocketTimeoutSeconds), "-f", web_format_selector(job.quality),
       "--merge-output-format", "mp4", "-o", output_template, "--", job.url},
      options);
  if (!spawned) {
    set_failed(downloads, job.id, "Failed to spawn yt-dlp: " + spawned.error().message);
    return;
  }
  auto& child = *spawned;
  // take_stdout hands the descriptor over, so it is closed here. Output is drained before wait(),
  // because a child blocked on a full pipe would never exit.
  if (const int fd = child.take_stdout(); fd >= 0) {
    const bool read = read_lines(
        fd, [&](std::string_view line) { apply_line(downloads, job.id, line); }, stop);
    ::close(fd);
    if (!read) {
      child.terminate();
      set_failed(downloads, job.id, std::string(kDownloadStopped));
      return;
    }
  }
  const auto ended = child.wait();
  if (ended.exit_code != 0) {
    set_failed(downloads, job.id, fmt::format("yt-dlp exited with status: {}", ended.exit_code));
    return;
  }
  std::optional<std::string> file;
  downloads.update(job.id, [&](WebDownload& d) { file = d.filename; });
  // Covers output that named no file. The search can come up empty as well; the record then turns
  // Ready with a null file name and on_ready is not called.
  if (!file) file = newest_file_since(job.folder, started);
  downloads.update(job.id, [&](WebDownload& d) {
    d.filename = file;
    d.progress = 100;
    d.status = WebDownloadStatus::Ready;
  });
  // Runs on the worker thread after the record is Ready, so the callback can already see the final
  // state. The job's slot stays taken until it returns.
  if (file && job.on_ready) job.on_ready(*file);
}

WebDownloadRunner::WebDownloadRunner(std::shared_ptr<WebDownloads> downloads, std::size_t slots)
    : downloads_(std::move(downloads)), slots_(std::max<std::size_t>(slots, 1)) {
  // Workers start in the constructor body, when the members initialised before it, the mutex and
  // queue among them, are ready for use.
  for (std::size_t i = 0; i < slots_; ++i) threads_.emplace_back([this] { work(); });
}

WebDownloadRunner::~WebDownloadRunner() {
  // Idle workers wait without a time limit, so joining them before stop() has woken them would
  // hang.
  stop();
  for (auto& t : threads_) t.join();
}

// Holds the mutex throughout, so no worker can take the job before its record exists. With two
// slots, one running job and an empty queue give Downloading (1 < 2); one running and one waiting
// give Queued.
Result<WebDownloadStatus, std::string> WebDownloadRunner::submit(WebDownloadJob job) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::string(kDownloadsStopping);
  // Jobs already waiting go first, so a free slot only means "downloading" when none waits.
  const auto status = running_ + queue_.size() < slots_ ? WebDownloadStatus::Downloading
                                                        : WebDownloadStatus::Queued;
  if (!downloads_->add(job.id, status)) {
    return fmt::format("{} web downloads are running and {} are queued; wait for one to finish",
                       running_, queue_.size());
  }
  queue_.push_back(std::move(job));
  wake_.notify_one();
  return status;
}

void WebDownloadRunner::stop(std::chrono::milliseconds wait) {
  // The waiting jobs are swapped out under the lock and marked failed after it is released, so
  // workers are not held up meanwhile. A second call finds an empty queue, which lets the
  // destructor call stop() again.
  std::deque<WebDownloadJob> waiting;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    waiting.swap(queue_);
    wake_.notify_all();
  }
  for (const auto& job : waiting) set_failed(*downloads_, job.id, std::string(kDownloadStopped));
  // The running ones see the flag within a poll and kill their groups (a merge's FFmpeg
  // included); the program must not end before that, or those would outlive it.
  std::unique_lock lock(mu_);
  // Gives up after `wait` even if jobs still run; the destructor's join then waits for those
  // without a limit.
  idle_.wait_for(lock, wait, [&] { return running_ == 0; });
}

void WebDownloadRunner::work() {
  for (;;) {
    WebDownloadJob job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Checked before the queue, so no waiting job is started once stopping has begun.
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      // Counted in the same locked step that removes the job; otherwise submit() could miss it in
      // its sum and report a free slot.
      ++running_;
    }
    downloads_->update(job.id, [](WebDownload& d) { d.status = WebDownloadStatus::Downloading; });
    // Runs without the mutex, so submit() and stop() stay usable during a download; stopping_ is
    // atomic for that reason.
    run_web_download(*downloads_, job, &stopping_);
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  }
}

json drm_facts(const json& info) {
  const auto is_true = [&](const char* key) {
    const auto it = info.find(key);
    return it != info.end() && it->is_boolean() && it->get<bool>();
  };
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (!info.is_object()) return {{"drm", false}, {"live", false}, {"title", nullptr}};
  const bool drm = info.contains("drm_style") || is_true("drm") || is_true("_has_drm");
  const auto live_status = text("live_status");
  // An absent live_status equals neither string, and a stream that has yet to start counts as
  // live: {"title":"A","live_status":"is_upcoming"} gives drm false, live true and title "A".
  const bool live = is_true("is_live") || live_status == "is_live" || live_status == "is_upcoming";
  const auto title = text("title");
  return {{"drm", drm}, {"live", live}, {"title", title ? json(*title) : json()}};
}

// Asks yt-dlp for the page's metadata without downloading it. A timeout, a failed start or
// unreadable output is an error, while a finding about protection is a normal result.
AppResult<json> check_web_drm(const std::string& url, std::chrono::milliseconds limit) {
  platform::ProcessOptions options;
  options.stdout_mode = platform::OutputMode::Capture;
  options.stderr_mode = platform::OutputMode::Capture;
  options.time_limit = limit;
  const auto ran = platform::run_process(std::string(kYtDlp),
                                         {"--dump-json", "--no-playlist", "--", url}, options);
  if (!ran) return AppError::internal("Failed to run yt-dlp: " + ran.error().message);
  if (ran->timed_out) {
    return AppError::internal(
        fmt::format("yt-dlp failed: no answer within {} seconds",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (ran->exit_code != 0) {
    const std::string error(trim_unicode_space(utf8_lossy(ran->stderr_bytes)));
    // A failure whose message mentions DRM is itself the answer, so it is returned as a result
    // with the message attached and not as an error.
    if (has_text(error, "DRM") || has_text(error, "drm")) {
      return json{{"drm", true}, {"error", error}, {"live", false}, {"title", nullptr}};
    }
    return AppError::internal("yt-dlp failed: " + error);
  }
  try {
    return drm_facts(json::parse(ran->stdout_bytes));
  } catch (const json::exception& e) {
    return AppError::internal(std::string("Failed to parse yt-dlp JSON output: ") + e.what());
  }
}

}  // namespace varnica::playback
