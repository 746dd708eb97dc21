#include "services/share/sessions.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace varnica::services::share {

AppResult<void> ShareCreateLimiter::check(const std::string& address) {
  const auto now = clock_.steady_now();
  std::uint32_t count = 0;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = windows_.try_emplace(address, Window{now, 0});
    if (now - it->second.start > std::chrono::seconds(60)) it->second = Window{now, 0};
    count = ++it->second.count;
  }
  if (count > 30) {
    return AppError::too_many_requests(
        "Too many share sessions created; slow down and try again shortly.");
  }
  return {};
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
  if (speed && std::isfinite(*speed)) event["data"]["speed"] = *speed;
  return event.dump();
}

std::string share_playlist(double duration) {
  std::uint64_t target = 7200;
  if (duration > 0) {
    const double up = std::ceil(duration);
    target = up >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(up);
  } else {
    duration = 7200.0;
  }
  return fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:{:.3f},\nmedia\n#EXT-X-ENDLIST\n",
      target, duration);
}

}  // namespace varnica::services::share
