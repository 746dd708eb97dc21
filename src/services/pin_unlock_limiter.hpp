// Slows down guessing of the family-mode PIN: wrong PINs are counted per client address, and
// from the sixth on each one locks that address out for a doubling time. One table per
// process, behind one mutex; every method may be called from any thread. Callers pass the
// monotonic time, so tests can move it.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace varnica::services {

class PinUnlockLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The lock-out that follows the `failed_attempts`-th wrong PIN: none up to 5, then 15 s
  // doubled for each one beyond the sixth (at most 6 doublings), never above 900 s.
  static std::optional<std::chrono::seconds> lockout_after(std::uint32_t failed_attempts);

  // The seconds `ip` must still wait (whole seconds left, rounded down, plus one), or
  // nothing when it may try now.
  std::optional<std::int64_t> retry_after(const std::string& ip, TimePoint now) const;

  // Counts one attempt of `ip` as wrong before its PIN is checked, so parallel guesses are
  // counted one by one, and starts the lock-out it earns. Gives the wait instead, counting
  // nothing, when `ip` is locked out at `now`. A correct PIN then clears the address.
  std::optional<std::int64_t> reserve_attempt(const std::string& ip, TimePoint now);

  // Forgets `ip`: its PIN was correct.
  void clear_unlock_attempts(const std::string& ip);

 private:
  struct Entry {
    std::uint32_t failed_attempts = 0;
    std::optional<TimePoint> locked_until;
  };
  static std::optional<std::int64_t> wait_of(const Entry& entry, TimePoint now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace varnica::services
