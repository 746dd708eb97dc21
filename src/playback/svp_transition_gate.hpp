// The one gate every SVP play and stop passes: each accepted claim takes the next transition
// number and so makes every earlier claim non-current, and a client transition id older than
// one already seen is refused. One per process (held by the application state); safe on any
// thread. The lock is held only inside claim().
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace varnica::playback {

class SvpTransitionGate {
 public:
  // The claimed transition number, or nothing when `client_id` is below the highest client
  // id seen so far (an equal id is accepted and a claim without one always is).
  std::optional<std::uint64_t> claim(std::optional<std::uint64_t> client_id);

  // Whether `claimed` is still the newest claim.
  bool is_current(std::uint64_t claimed) const { return counter_.load() == claimed; }

 private:
  std::mutex mutex_;
  std::uint64_t highest_client_id_ = 0;  // guarded by mutex_
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace varnica::playback
