// The source of "now" for code whose behaviour depends on time (expiry, back-off, time
// stamps), so tests can set the time. Implementations must be safe to call from any thread.
#pragma once
#include <chrono>

namespace varnica {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;

  // The real clocks.
  static const Clock& system();
};

}  // namespace varnica
