/*
 * Keeps each nonce with its time of issue in a map behind a mutex; issue drops the stale ones,
 * while take gives the time back unjudged, so its caller has to ask is_fresh.
 */
#include "services/pairing_nonces.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <vector>

namespace varnica::services {

bool PairingNonces::is_fresh(TimePoint issued, TimePoint now) {
  // An age of exactly 300 s is still fresh, 301 s is not.
  return now <= issued || now - issued <= kLifetime;
}

std::string PairingNonces::issue(TimePoint now) {
  thread_local boost::uuids::random_generator gen;
  std::string nonce = boost::uuids::to_string(gen());
  std::lock_guard lock(mu_);
  // Collected first, since erasing inside the range-for would invalidate its iterator.
  std::vector<std::string> stale;
  for (const auto& [key, issued] : issued_) {
    if (!is_fresh(issued, now)) stale.push_back(key);
  }
  for (const auto& key : stale) issued_.erase(key);
  issued_[nonce] = now;
  return nonce;
}

std::optional<PairingNonces::TimePoint> PairingNonces::take(const std::string& nonce) {
  std::lock_guard lock(mu_);
  const auto it = issued_.find(nonce);
  if (it == issued_.end()) return std::nullopt;
  const TimePoint issued = it->second;
  issued_.erase(it);
  return issued;
}

}  // namespace varnica::services
