/*
 * Limits how fast an address creates shares, keeps sessions pointing at the right picture when a
 * folder's ids change, and builds the event and playlist texts. rebind_sessions first collects the
 * tokens of the folder's sessions, then changes or removes each session by its token.
 */
#include "services/share/sessions.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace varnica::services::share {
namespace {
constexpr std::string_view kShareLogTarget = "varnica_lib::routes::share";
}  // namespace

AppResult<void> ShareCreateLimiter::check(const std::string& address) {
  const auto now = clock_.steady_now();
  std::uint32_t count = 0;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = windows_.try_emplace(address, Window{now, 0});
    // At exactly 60 s the old window still holds. Refused requests are counted too but do not move
    // the start, so a client that keeps trying still gets a new window.
    if (now - it->second.start > std::chrono::seconds(60)) it->second = Window{now, 0};
    count = ++it->second.count;
  }
  if (count > 30) {
    return AppError::too_many_requests(
        "Too many share sessions created; slow down and try again shortly.");
  }
  return {};
}

void rebind_sessions(ShareSessions& sessions, std::string_view library_id,
                     std::int64_t directory_id,
                     const std::map<std::int64_t, std::int64_t>& new_ids) {
  const auto tokens = sessions.sessions.collect([&](const ShareSession& s) {
    return s.library_id == library_id && s.directory_id == directory_id;
  });
  for (const std::string& token : tokens) {
    bool ended = false;
    sessions.sessions.write(token, [&](ShareSession& s) {
      // With new_ids {7: 12}, a session on image 7 moves to 12 and one on image 8 is marked as
      // ended; it is taken out only after write has returned.
      const auto it = new_ids.find(s.image_id);
      if (it == new_ids.end()) {
        ended = true;
      } else {
        s.image_id = it->second;
      }
    });
    ShareSession gone;
    // Dropping the session closes its channel: the guests' streams end.
    if (ended && sessions.sessions.take(token, gone)) {
      log_info(kShareLogTarget, fmt::format("[Share] Ended session for image {}: its picture is "
                                            "gone from folder {}",
                                            gone.image_id, directory_id));
    }
  }
}

AppError share_not_found(std::string_view token) {
  return AppError::not_found(fmt::format("Share session '{}' not found", token));
}

std::string playback_event(std::string_view type, bool is_playing, double current_time,
                           const std::string& timestamp, std::optional<double> speed) {
  nlohmann::json event = {
      {"data",
       {{"current_time",
         std::isfinite(current_time) ? nlohmann::json(current_time) : nlohmann::json(nullptr)},
        {"is_playing", is_playing}}},
      {"timestamp", timestamp},
      {"type", type}};
  // A speed that is not finite is left out, while such a current_time is sent as null.
  if (speed && std::isfinite(*speed)) event["data"]["speed"] = *speed;
  return event.dump();
}

std::string share_playlist(double duration) {
  std::uint64_t target = 7200;
  if (duration > 0) {
    // HLS wants a target no shorter than its segment, hence the rounding up: 12.3 s gives a target
    // of 13 and an EXTINF of 12.300.
    const double up = std::ceil(duration);
    // The literal is 2^64; converting a double that large to 64 bits would be undefined, so it
    // saturates.
    target = up >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(up);
  } else {
    // Zero, negative and NaN durations all land here, so target and segment length agree on 7200.
    duration = 7200.0;
  }
  return fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:{:.3f},\nmedia\n#EXT-X-ENDLIST\n",
      target, duration);
}

}  // namespace varnica::services::share
