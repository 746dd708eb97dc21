/*
 * Decides whether a client address may try a PIN now, from two records behind one mutex: a failure
 * count with lock-out per address key, and a shared list of recent failure times. reserve_attempt
 * books a failure before the PIN is checked, and clear_unlock_attempts takes it back after a
 * correct one; it must get the same time point that reserve_attempt got. retry_after asks the same
 * question without counting. Loopback addresses have an entry of their own but neither fill the
 * shared list nor wait for it.
 */
#include "services/pin_unlock_limiter.hpp"

#include "services/access/zones.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>

namespace varnica::services {
namespace {

constexpr std::uint32_t kFreeAttempts = 5;
constexpr std::chrono::seconds kFirstLockout{15};
constexpr std::uint32_t kMaxDoublings = 6;
constexpr std::chrono::seconds kMaxLockout{900};

// Whole seconds left until `until`, rounded down, plus one.
std::int64_t seconds_until(PinUnlockLimiter::TimePoint until, PinUnlockLimiter::TimePoint now) {
  // 14.2 s left gives 15 and exactly 15 s gives 16, so whoever waits the time told finds the
  // lock-out over.
  return std::chrono::duration_cast<std::chrono::seconds>(until - now).count() + 1;
}

}  // namespace

std::optional<std::chrono::seconds> PinUnlockLimiter::lockout_after(std::uint32_t failed_attempts) {
  if (failed_attempts <= kFreeAttempts) return std::nullopt;
  // The sixth attempt gives 0 doublings and 15 s, the ninth 3 and 120 s; the twelfth reaches 6,
  // where 15 * 64 = 960 s is cut to 900 s. Capping the exponent also keeps the shift within an int
  // however high the count goes.
  const std::uint32_t doublings = std::min(failed_attempts - kFreeAttempts - 1, kMaxDoublings);
  return std::min(kFirstLockout * (1 << doublings), kMaxLockout);
}

std::string PinUnlockLimiter::key_of(const std::string& ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(ip, ec);
  if (ec) return ip;
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Clearing the last 8 of the 16 bytes leaves the prefix: 2001:db8:1:2::5 and 2001:db8:1:2::9
  // share one key.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

std::optional<std::int64_t> PinUnlockLimiter::wait_of(const Entry& entry, TimePoint now) {
  if (!entry.locked_until || *entry.locked_until <= now) return std::nullopt;
  return seconds_until(*entry.locked_until, now);
}

std::optional<std::int64_t> PinUnlockLimiter::window_wait(TimePoint now) const {
  while (!failures_.empty() && failures_.front() + kWindow <= now) failures_.pop_front();
  if (failures_.size() < kMaxFailuresOfAll) return std::nullopt;
  return seconds_until(failures_.front() + kWindow, now);
}

bool PinUnlockLimiter::in_shared_window(const std::string& ip) {
  // Needs the address itself, not its key: ::1 has the key ::/64, which no longer reads as an
  // address.
  return access::classify_client_zone(ip) != access::ClientZone::Localhost;
}

std::optional<std::int64_t> PinUnlockLimiter::wait_locked(const std::string& ip,
                                                          const std::string& key,
                                                          TimePoint now) const {
  const auto it = entries_.find(key);
  auto wait = it == entries_.end() ? std::nullopt : wait_of(it->second, now);
  if (!in_shared_window(ip)) return wait;
  const auto all = window_wait(now);
  // The longer wait counts: 30 s of its own and 200 s of the window give 200 s.
  if (!wait || (all && *all > *wait)) wait = all;
  return wait;
}

std::optional<std::int64_t> PinUnlockLimiter::retry_after(const std::string& ip,
                                                          TimePoint now) const {
  std::lock_guard lock(mu_);
  return wait_locked(ip, key_of(ip), now);
}

std::optional<std::int64_t> PinUnlockLimiter::reserve_attempt(const std::string& ip,
                                                              TimePoint now) {
  const std::string key = key_of(ip);
  std::lock_guard lock(mu_);
  if (auto wait = wait_locked(ip, key, now)) return wait;
  Entry& entry = entries_[key];
  // Stops at the maximum, since wrapping to 0 would give the address its free attempts again. The
  // count outlives the lock-out, so the next wrong PIN earns a longer one.
  if (entry.failed_attempts < UINT32_MAX) ++entry.failed_attempts;
  if (auto lockout = lockout_after(entry.failed_attempts)) entry.locked_until = now + *lockout;
  if (in_shared_window(ip)) failures_.push_back(now);
  return std::nullopt;
}

void PinUnlockLimiter::clear_unlock_attempts(const std::string& ip, TimePoint reserved_at) {
  const std::string key = key_of(ip);
  std::lock_guard lock(mu_);
  entries_.erase(key);
  if (!in_shared_window(ip)) return;
  // Takes back one entry only: earlier wrong PINs of the address stay in the shared window.
  const auto it = std::find(failures_.begin(), failures_.end(), reserved_at);
  if (it != failures_.end()) failures_.erase(it);
}

}  // namespace varnica::services
