// The one-time nonces of the pairing QR code: each is issued with its wall-clock time and
// taken back exactly once by a handshake. In memory only; all methods are thread-safe, and a
// take is atomic, so of two handshakes racing for one nonce exactly one gets it.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace varnica::services {

class PairingNonces {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  static constexpr std::chrono::seconds kLifetime{300};

  // True while `issued` is at most kLifetime before `now` (a clock set back counts as age 0).
  static bool is_fresh(TimePoint issued, TimePoint now);

  // Forgets every nonce no longer fresh at `now`, then records a new random version-4 UUID
  // text issued at `now` and gives it.
  std::string issue(TimePoint now);

  // Removes `nonce` and gives its time of issue; nothing when it is not held.
  std::optional<TimePoint> take(const std::string& nonce);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, TimePoint> issued_;
};

}  // namespace varnica::services
