#include "services/pin_unlock_limiter.hpp"

#include <algorithm>

namespace varnica::services {
namespace {

constexpr std::uint32_t kFreeAttempts = 5;
constexpr std::chrono::seconds kFirstLockout{15};
constexpr std::uint32_t kMaxDoublings = 6;
constexpr std::chrono::seconds kMaxLockout{900};

}  // namespace

std::optional<std::chrono::seconds> PinUnlockLimiter::lockout_after(std::uint32_t failed_attempts) {
  if (failed_attempts <= kFreeAttempts) return std::nullopt;
  const std::uint32_t doublings = std::min(failed_attempts - kFreeAttempts - 1, kMaxDoublings);
  return std::min(kFirstLockout * (1 << doublings), kMaxLockout);
}

std::optional<std::int64_t> PinUnlockLimiter::wait_of(const Entry& entry, TimePoint now) {
  if (!entry.locked_until || *entry.locked_until <= now) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*entry.locked_until - now);
  return left.count() + 1;
}

std::optional<std::int64_t> PinUnlockLimiter::retry_after(const std::string& ip,
                                                          TimePoint now) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(ip);
  if (it == entries_.end()) return std::nullopt;
  return wait_of(it->second, now);
}

std::optional<std::int64_t> PinUnlockLimiter::reserve_attempt(const std::string& ip,
                                                              TimePoint now) {
  std::lock_guard lock(mu_);
  Entry& entry = entries_[ip];
  if (auto wait = wait_of(entry, now)) return wait;
  if (entry.failed_attempts < UINT32_MAX) ++entry.failed_attempts;
  if (auto lockout = lockout_after(entry.failed_attempts)) entry.locked_until = now + *lockout;
  return std::nullopt;
}

void PinUnlockLimiter::clear_unlock_attempts(const std::string& ip) {
  std::lock_guard lock(mu_);
  entries_.erase(ip);
}

}  // namespace varnica::services
