// Share sessions: one shared video of a library, kept in memory under a random
// token, with the host's playback state and a broadcast channel that fans the host's syncs
// out to every guest's event stream. The store and its limiter are safe from any thread.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/sharded_map.hpp"
#include "services/events.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::share {

inline constexpr std::size_t kShareChannelCapacity = 64;

struct SharePlaybackState {
  bool is_playing = false;
  double current_time = 0.0;
  std::string updated_at;
};

// A copy of a session holds a handle on its channel: the channel closes (ending the
// guests' streams) once the stored session and every copy are gone.
struct ShareSession {
  std::string token;
  // The shared picture's address; the library by its uuid, so a share never holds a library
  // open and one that is unmounted serves nothing.
  std::string library_id;
  std::int64_t image_id = 0;
  std::int64_t directory_id = 0;
  std::string created_at;
  std::string created_by_ip;
  SharePlaybackState playback_state;
  std::shared_ptr<BroadcastChannel> channel;
};

// Counts share creations per client address: at most 30 in a window of 60 s that starts at
// an address's first creation after the previous window ended.
class ShareCreateLimiter {
 public:
  explicit ShareCreateLimiter(const Clock& clock = Clock::system()) : clock_(clock) {}
  // Counts the request; TooManyRequests "Too many share sessions created; slow down and try
  // again shortly." past the 30th of the window.
  AppResult<void> check(const std::string& address);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;
  };
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
};

struct ShareSessions {
  ShardedMap<ShareSession> sessions;
  ShareCreateLimiter create_limiter;
};

// Gives the sessions of folder `directory_id` of library `library_id` the new ids of their
// pictures (by their old ids), once the folder's pictures have moved to other ids; a session
// whose picture has none is ended, so a share never names another picture.
void rebind_sessions(ShareSessions& sessions, std::string_view library_id,
                     std::int64_t directory_id,
                     const std::map<std::int64_t, std::int64_t>& new_ids);

// The "Share session '{token}' not found" error.
AppError share_not_found(std::string_view token);

// The compact event {"data":{"current_time":...,"is_playing":...},"timestamp":...,"type":...};
// a given host playback rate goes into the data as "speed".
std::string playback_event(std::string_view type, bool is_playing, double current_time,
                           const std::string& timestamp,
                           std::optional<double> speed = std::nullopt);

// The one-segment HLS playlist of a video of `duration` seconds (7200 when not positive).
std::string share_playlist(double duration);

}  // namespace varnica::services::share
