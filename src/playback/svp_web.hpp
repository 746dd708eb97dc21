// Web videos for SVP playback: yt-dlp checks a web address for DRM and live streams,
// downloads the video into the data folder's "web_downloads" while its progress is recorded,
// and hands the finished file to the SVP sidecar's play. The download records live in one
// WebDownloads per process (held by the application state); every function may be called
// from any thread. The yt-dlp runs block: call them from the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "core/sharded_map.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varnica::playback {

inline constexpr std::string_view kYtDlp = "yt-dlp";
inline constexpr std::string_view kWebDownloadsFolder = "web_downloads";
// Records kept at most; a new download then drops the oldest finished one.
inline constexpr std::size_t kMaxWebDownloads = 256;
inline constexpr std::chrono::seconds kYtDlpVersionLimit{15};
inline constexpr std::chrono::seconds kDrmCheckLimit{60};

// Downloads run at once at most; the others wait their turn as "queued".
inline constexpr std::size_t kWebDownloadSlots = 2;
// yt-dlp's own bound on a silent connection, so no download waits on a peer for ever.
inline constexpr std::string_view kYtDlpSocketTimeoutSeconds = "30";
inline constexpr std::string_view kDownloadStopped = "Download stopped";
inline constexpr std::string_view kDownloadsStopping =
    "Web downloads are stopping with the program";
// How long the program's stop waits for the running downloads to end their process groups.
inline constexpr std::chrono::seconds kWebDownloadStopWait{5};

enum class WebDownloadStatus { Downloading, Ready, Failed, Queued };
std::string_view web_download_status_name(WebDownloadStatus status);

struct WebDownload {
  double progress = 0;
  WebDownloadStatus status = WebDownloadStatus::Downloading;
  std::optional<std::string> filename;
  std::optional<std::string> error;
  std::uint64_t sequence = 0;  // creation order, for dropping the oldest
};

// The status route's answer for `id`: download_id, error, filename, progress (null when not
// finite) and status.
nlohmann::json web_download_json(std::string_view id, const WebDownload& record);

// The download records by id (a sharded map: each update locks one record's shard briefly).
class WebDownloads {
 public:
  // Inserts a new record of `status` under `id`. With kMaxWebDownloads records, the oldest
  // finished one is dropped first; false (nothing inserted) when none has finished.
  bool add(const std::string& id, WebDownloadStatus status = WebDownloadStatus::Downloading);
  // Runs `fn(WebDownload&)` under the record's lock; false when there is none.
  bool update(std::string_view id, const std::function<void(WebDownload&)>& fn);
  std::optional<WebDownload> get(std::string_view id) const;
  std::size_t size() const { return records_.size(); }

 private:
  ShardedMap<WebDownload> records_;
  std::mutex add_mutex_;             // keeps the count check and the insert together
  std::uint64_t next_sequence_ = 0;  // guarded by add_mutex_
};

// yt-dlp's "-f" value for a quality label ("720p", "4k", ...; any other text: the best).
std::string web_format_selector(std::string_view quality);

// The percentage of a "[download]  42.5% of ..." line, clamped to 0..100; nothing for a line
// without "[download]", "%" or a number ending in "%".
std::optional<double> parse_download_progress(std::string_view line);

// The path a yt-dlp line names: between its first and last double quote, else the trimmed
// text after "Destination:"; nothing otherwise.
std::optional<std::string> extract_download_path(std::string_view line);

// Whether "yt-dlp --version" starts and exits with 0 (killed after kYtDlpVersionLimit).
bool yt_dlp_available();

// Where and how the download task reports.
struct WebDownloadJob {
  std::string id;
  std::string url;
  std::string quality;
  std::filesystem::path folder;
  // Called with the file once the download is ready (the SVP sidecar's play); not called
  // when no file was found.
  std::function<void(const std::string& file)> on_ready;
};

// Runs yt-dlp for one download to its end and writes the outcome into its record. Once `stop`
// is set the child's group is killed and the download fails with kDownloadStopped.
void run_web_download(WebDownloads& downloads, const WebDownloadJob& job,
                      const std::atomic<bool>* stop = nullptr);

// Runs the web downloads on threads of its own, kWebDownloadSlots at once, so a burst of them
// never holds the shared blocking pool; the others wait in order as "queued". stop() (the
// program's stop) ends the running ones, with everything they started, before it returns,
// and fails the waiting ones; later jobs are refused. Safe from any thread.
class WebDownloadRunner {
 public:
  explicit WebDownloadRunner(std::shared_ptr<WebDownloads> downloads,
                             std::size_t slots = kWebDownloadSlots);
  ~WebDownloadRunner();
  WebDownloadRunner(const WebDownloadRunner&) = delete;
  WebDownloadRunner& operator=(const WebDownloadRunner&) = delete;

  // Records `job` (as WebDownloads::add) and queues it; its status: "downloading" when a slot
  // was free, else "queued". Refused, with a text saying why, when every record is taken by
  // an unfinished download or the runner is stopping.
  Result<WebDownloadStatus, std::string> submit(WebDownloadJob job);
  // Waits at most `wait` for the running downloads to end.
  void stop(std::chrono::milliseconds wait = kWebDownloadStopWait);

 private:
  void work();

  const std::shared_ptr<WebDownloads> downloads_;
  const std::size_t slots_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // over the queue and the count
  std::condition_variable wake_;
  std::condition_variable idle_;  // a running download ended
  std::deque<WebDownloadJob> queue_;
  std::size_t running_ = 0;
  std::vector<std::thread> threads_;
};

// The DRM check's answer: {"drm","live","title"} from yt-dlp's --dump-json facts, or
// {"drm": true, "error", "live": false, "title": null} when yt-dlp failed over DRM.
// Internal "Failed to run yt-dlp: ...", "yt-dlp failed: ...", "Failed to parse yt-dlp JSON
// output: ...". `limit` bounds the yt-dlp run.
AppResult<nlohmann::json> check_web_drm(const std::string& url,
                                        std::chrono::milliseconds limit = kDrmCheckLimit);

// The facts of one --dump-json document (the drm, live and title rules).
nlohmann::json drm_facts(const nlohmann::json& info);

}  // namespace varnica::playback
