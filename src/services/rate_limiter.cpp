/*
 * Limits requests per key by keeping the times of the allowed ones. A check drops the times that
 * have left the window, then either refuses or records the request, all inside one upsert
 * callback. After an allowed request a map that has grown large is swept of expired keys.
 */
#include "services/rate_limiter.hpp"

#include <algorithm>
#include <optional>

namespace varnica::services {
namespace {

constexpr std::size_t kCleanupThreshold = 1000;

}  // namespace

RateLimiter::RateLimiter(const Clock& clock) : clock_(clock) {}

AppResult<void> RateLimiter::check_rate_limit(std::string_view key, std::uint32_t max,
                                              std::uint64_t window_seconds) {
  using namespace std::chrono;
  const TimePoint now = clock_.steady_now();
  const seconds window(static_cast<seconds::rep>(window_seconds));
  // Another thread may have recorded a time after this one read the clock; such a time counts as
  // age zero.
  const auto age = [now](TimePoint t) { return t > now ? TimePoint::duration::zero() : now - t; };

  const std::optional<std::int64_t> wait = keys_.upsert(key, [&](Record& r) {
    r.window = window;
    std::erase_if(r.times, [&](TimePoint t) { return age(t) >= window; });
    if (r.times.size() >= max) {
      // The oldest time is the first to leave the window: at 12.5 s old in a 60 s window, 47.5 s
      // are left and the caller is told 48.
      const auto left = window - age(r.times.front());
      return std::optional<std::int64_t>(duration_cast<seconds>(left).count() + 1);
    }
    r.times.push_back(now);
    return std::optional<std::int64_t>();
  });
  if (wait) {
    return AppError::too_many_requests("Rate limit exceeded. Try again in " +
                                       std::to_string(*wait) + " seconds");
  }
  if (keys_.size() > kCleanupThreshold) clean_up();
  return {};
}

void RateLimiter::clean_up() {
  const TimePoint now = clock_.steady_now();
  const auto stale = keys_.collect([now](const Record& r) {
    return std::all_of(r.times.begin(), r.times.end(),
                       [&](TimePoint t) { return t <= now && now - t >= r.window; });
  });
  Record dropped;
  for (const auto& k : stale) keys_.take(k, dropped);
}

}  // namespace varnica::services
