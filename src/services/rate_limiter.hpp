// The in-memory request limiter of the HTTP API: a sliding window of recorded request times
// per key. One instance per process lives in the application state; check_rate_limit may be
// called from any number of threads at once.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/sharded_map.hpp"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace varnica::services {

class RateLimiter {
 public:
  explicit RateLimiter(const Clock& clock = Clock::system());

  // Tests and records one request under `key`: allowed (and recorded) while fewer than
  // `max` earlier recorded requests of the key are younger than `window_seconds`; else
  // TooManyRequests "Rate limit exceeded. Try again in {n} seconds" and nothing is recorded.
  // When the map holds more than 1000 keys after an allowed call, the keys all of whose
  // times are at least their own window old are forgotten.
  AppResult<void> check_rate_limit(std::string_view key, std::uint32_t max,
                                   std::uint64_t window_seconds);

  // The number of keys held.
  std::size_t key_count() const { return keys_.size(); }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Record {
    std::vector<TimePoint> times;
    // The window of the key's own caller: the clean-up judges each key by it, so a caller
    // with a short window can never erase the records of a caller with a long one.
    std::chrono::seconds window{0};
  };
  void clean_up();

  const Clock& clock_;
  ShardedMap<Record> keys_;
};

}  // namespace varnica::services
