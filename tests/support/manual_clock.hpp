// A Clock whose time moves only when the test says so.
#pragma once
#include "core/clock.hpp"

#include <mutex>

namespace varnica::test {

// One mutex guards both times, so a test thread can move the clock while other threads read it.
// The wall time starts at a fixed moment, the steady time at zero.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)))
      : wall_(start) {}

  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  // Both clocks move together under one lock. The casts cut off whatever is finer than a clock's
  // tick.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // Only the wall time jumps; intervals measured with steady_now() stay as they were.
  void set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_{};
};

}  // namespace varnica::test
