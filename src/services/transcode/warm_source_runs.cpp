#include "services/transcode/warm_source_runs.hpp"

#include "core/log.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

namespace varnica::services::transcode {
namespace {

constexpr std::string_view kWarmRunsLogTarget = "varnica_lib::services::transcode";

// Containers whose demuxers know them by their first bytes, so a reader that sees no file
// name finds the same streams as one given the path.
constexpr std::array<std::string_view, 6> kSelfDescribingContainers = {"mp4", "m4v",  "mov",
                                                                       "mkv", "webm", "avi"};

bool self_describing(const std::string& source) {
  std::string extension = std::filesystem::path(source).extension().string();
  if (extension.empty()) return false;
  extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(kSelfDescribingContainers.begin(), kSelfDescribingContainers.end(), extension) !=
         kSelfDescribingContainers.end();
}

// Closes a relay address once the runs reading it are over.
class AddressHold {
 public:
  AddressHold(std::shared_ptr<SourceRelay> relay, std::string token)
      : relay_(std::move(relay)), token_(std::move(token)) {}
  ~AddressHold() { relay_->close_address(token_); }
  AddressHold(const AddressHold&) = delete;
  AddressHold& operator=(const AddressHold&) = delete;

 private:
  std::shared_ptr<SourceRelay> relay_;
  std::string token_;
};

}  // namespace

WarmSourceRuns::~WarmSourceRuns() {
  shutdown();
}

void WarmSourceRuns::prepare() {
  std::lock_guard lock(mutex_);
  if (ended_ || waiting_) return;
  if (!relay_) {
    auto opened = SourceRelay::open();
    if (!opened) {
      log_warn(kWarmRunsLogTarget,
               "[Transcode] Source probes cannot start ahead: " + opened.error().message);
      ended_ = true;  // the next starts probe their files as they come
      return;
    }
    relay_ = std::move(*opened);
  }
  auto address = relay_->add_address();
  if (!address) return;
  auto probe = spawn_captured("ffprobe", source_probe_args(address->url));
  auto peak = spawn_captured("ffmpeg", audio_peak_args(address->url));
  if (!probe || !peak) {
    relay_->close_address(address->token);  // a run that started is killed as it is dropped
    return;
  }
  waiting_ = Pair{std::move(*probe), std::move(*peak), address->token};
}

std::optional<SourceRuns> WarmSourceRuns::take(const std::string& source, bool measure_gain,
                                               std::chrono::milliseconds probe_limit,
                                               std::chrono::milliseconds peak_limit) {
  if (!self_describing(source)) return std::nullopt;
  // Not blocking: a FIFO in the watched folder must not hold the start up here.
  platform::UniqueFd file(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::optional<Pair> pair;
  std::shared_ptr<SourceRelay> relay;
  {
    std::lock_guard lock(mutex_);
    if (!waiting_) return std::nullopt;
    pair.swap(waiting_);
    relay = relay_;
  }
  auto hold = std::make_shared<AddressHold>(relay, pair->token);
  // A run that has ended already was never going to read this file.
  if (pair->probe.has_exited() || pair->peak.has_exited() ||
      !relay->bind(pair->token, std::move(file))) {
    return std::nullopt;  // its address is closed and the pair killed as both are dropped
  }
  SourceRuns runs;
  runs.input_hold = std::move(hold);
  const auto now = std::chrono::steady_clock::now();
  runs.probe = watch_child(std::move(pair->probe), now + probe_limit);
  if (measure_gain) runs.peak = watch_child(std::move(pair->peak), now + peak_limit);
  return runs;
}

void WarmSourceRuns::shutdown() {
  std::optional<Pair> pair;
  std::shared_ptr<SourceRelay> relay;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    pair.swap(waiting_);
    relay.swap(relay_);
  }
  if (!pair) return;
  const std::string token = pair->token;
  pair.reset();  // kills both runs
  relay->close_address(token);
}

}  // namespace varnica::services::transcode
