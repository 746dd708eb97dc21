// Slows down guessing of the family-mode PIN: wrong PINs are counted per client address (an
// IPv6 address by its /64, which one device can freely move within), and from the sixth on
// each one locks that address out for a doubling time. Besides, all addresses off this
// machine together may fail only so often in a window, so a peer that keeps changing address
// gains nothing; the machine's own user is held to its own address's limit only. One
// table per process, behind one mutex; every method may be called from any thread. Callers
// pass the monotonic time, so tests can move it.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace varnica::services {

class PinUnlockLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // At most this many wrong PINs from all addresses off this machine within kWindow.
  static constexpr std::size_t kMaxFailuresOfAll = 20;
  static constexpr std::chrono::minutes kWindow{15};

  // The lock-out that follows the `failed_attempts`-th wrong PIN: none up to 5, then 15 s
  // doubled for each one beyond the sixth (at most 6 doublings), never above 900 s.
  static std::optional<std::chrono::seconds> lockout_after(std::uint32_t failed_attempts);

  // The key an address counts under: an IPv4 address (also one written IPv4-mapped) as
  // itself, an IPv6 address by its /64 prefix ("2001:db8:1:2::/64"), other text as it is.
  static std::string key_of(const std::string& ip);

  // The seconds `ip` must still wait (whole seconds left, rounded down, plus one), or
  // nothing when it may try now: its own lock-out, or (for an address off this machine) the
  // shared window when that is full.
  std::optional<std::int64_t> retry_after(const std::string& ip, TimePoint now) const;

  // Counts one attempt of `ip` as wrong before its PIN is checked, so parallel guesses are
  // counted one by one, and starts the lock-out it earns. Gives the wait instead, counting
  // nothing, when `ip` may not try at `now`. A correct PIN then clears the address.
  std::optional<std::int64_t> reserve_attempt(const std::string& ip, TimePoint now);

  // Forgets `ip` and the attempt it reserved at `reserved_at`: its PIN was correct.
  void clear_unlock_attempts(const std::string& ip, TimePoint reserved_at);

 private:
  struct Entry {
    std::uint32_t failed_attempts = 0;
    std::optional<TimePoint> locked_until;
  };
  static std::optional<std::int64_t> wait_of(const Entry& entry, TimePoint now);
  // With mu_ held: drops failures older than the window, then the wait of a full window.
  std::optional<std::int64_t> window_wait(TimePoint now) const;
  // With mu_ held: the wait of `ip` counted under `key`.
  std::optional<std::int64_t> wait_locked(const std::string& ip, const std::string& key,
                                          TimePoint now) const;
  // Whether `ip` shares the window: every address but this machine's own (loopback).
  static bool in_shared_window(const std::string& ip);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  // The times of the wrong PINs of the addresses off this machine, oldest first.
  mutable std::deque<TimePoint> failures_;
};

}  // namespace varnica::services
