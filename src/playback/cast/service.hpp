// Casting: the one CastState of the process, the calls to the cast add-on, the preparation
// of what a receiver fetches (the file itself, an HLS transcode or an SVP stream) and the
// play, control, stop and status-tick operations of the cast routes. One CastService per
// process, held by the application state; every member may be called from any thread and
// blocks (add-on calls, ffprobe, transcode starts): call it from the blocking pool. No lock
// is held across an add-on call.
#pragma once
#include "core/app_error.hpp"
#include "playback/cast/media_registry.hpp"
#include "services/task_queue/addons.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace varnica::services {
class HttpClient;
}
namespace varnica::services::transcode {
class TranscodeManager;
}

namespace varnica::playback::cast {

inline constexpr std::string_view kCastAddon = "cast";
inline constexpr std::string_view kSvpAddon = "svp";

struct ActiveDevice {
  std::string id;
  std::string name;
  std::string device_type;
  std::string host;
};

struct CurrentMedia {
  std::int64_t image_id = 0;
  std::string media_url;
  std::optional<std::string> transcode_stream_id;
  std::optional<std::string> svp_stream_id;
  double position = 0;
  double duration = 0;
};

struct CastState {
  std::string status = "idle";  // "idle", "casting" or "paused"
  std::optional<ActiveDevice> active_device;
  std::optional<CurrentMedia> current_media;
};

// What a receiver is given to fetch.
struct CastStream {
  std::string media_url;
  std::string content_type;
  std::optional<std::string> transcode_stream_id;
  std::optional<std::string> svp_stream_id;
  std::optional<double> duration;
};

// The parts of the program a cast uses.
struct CastContext {
  services::task_queue::AddonLookup addons;
  const services::HttpClient& http;
  services::transcode::TranscodeManager& transcodes;
  std::filesystem::path data_dir;  // of the settings file (the `svp` section)
};

struct CastOptions {
  std::string ffprobe = "ffprobe";
  std::chrono::milliseconds probe_limit = std::chrono::seconds(15);
  std::chrono::milliseconds addon_call_limit = std::chrono::seconds(10);
  std::chrono::milliseconds device_list_limit = std::chrono::seconds(30);
  std::chrono::milliseconds play_limit = std::chrono::seconds(90);
  std::chrono::milliseconds svp_play_limit = std::chrono::seconds(60);
  std::chrono::milliseconds media_idle_limit = std::chrono::hours(6);
  std::chrono::milliseconds status_period = std::chrono::seconds(2);
  // Silence after which the status stream sends a keep-alive comment.
  std::chrono::milliseconds status_keep_alive = std::chrono::seconds(15);
};

// An add-on answer: its status and JSON body.
struct AddonAnswer {
  int status = 0;
  nlohmann::json body;
};

// A play request after the route has read it.
struct PlayRequest {
  std::int64_t image_id = 0;
  std::string device_id;
  std::string file_path;
  std::string canonical_path;  // validated inside a watched directory
};

// A play's answer: 200 with `body`, or the add-on's own refusal (its status and detail).
struct PlayOutcome {
  int status = 200;
  nlohmann::json body;
};

class CastService {
 public:
  explicit CastService(CastOptions options = {});

  const CastOptions& options() const { return options_; }
  CastMediaRegistry& media() { return media_; }

  // A copy of the state, under its read lock.
  CastState snapshot() const;

  // One request to the running cast add-on with its launch token, limited to `limit`. Any
  // HTTP status is an answer. ServiceUnavailable "Failed to reach cast addon: {e}" when it is
  // not running, cannot be reached or overruns; Internal "Invalid JSON from cast addon: {e}".
  AppResult<AddonAnswer> addon_call(const CastContext& context, std::string_view method,
                                    std::string_view path, const nlohmann::json* body,
                                    std::chrono::milliseconds limit) const;

  // Casts the request's file (steps of the play route after the path checks): finds the
  // receiver's address in the add-on's device list, releases the previous cast, prepares
  // the stream, asks the add-on to play and records the cast. `ip` and `port` build the
  // receiver's address. Plays run one at a time.
  AppResult<PlayOutcome> play(const CastContext& context, const PlayRequest& request,
                              const std::string& ip, std::uint16_t port);
  // Passes one control action to the add-on and mirrors it in the state; the add-on's answer.
  AppResult<nlohmann::json> control(const CastContext& context, const std::string& action,
                                    const nlohmann::json& value);
  // Stops the receiver (when the add-on runs) and ends the recorded cast. Never fails.
  void stop(const CastContext& context);
  // One event of the status stream: the state as it was, the add-on's live answer (applied
  // to the state afterwards) or its failure, and whether the add-on runs.
  nlohmann::json status_tick(const CastContext& context);

  // What a Chromecast (or any other receiver, `chromecast` false) fetches for `request`.
  AppResult<CastStream> prepare_stream(const CastContext& context, const PlayRequest& request,
                                       const std::string& receiver_ip, bool chromecast,
                                       const std::string& ip, std::uint16_t port);
  // Frees what was made for a cast that is no longer current: its media id, its transcode
  // session, its SVP stream. Never fails.
  void release(const CastContext& context, const CurrentMedia& media);

 private:
  std::optional<CastStream> try_svp_stream(const CastContext& context, const PlayRequest& request,
                                           const std::string& ip, std::uint16_t port);
  void stop_svp_stream(const CastContext& context);

  const CastOptions options_;
  mutable std::shared_mutex state_mutex_;
  CastState state_;
  std::mutex play_guard_;
  CastMediaRegistry media_;
};

// The JSON forms of the status stream (keys in alphabetical order).
nlohmann::json to_json(const ActiveDevice& device);
nlohmann::json to_json(const CurrentMedia& media);

}  // namespace varnica::playback::cast
