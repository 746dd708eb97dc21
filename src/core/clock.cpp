/*
 * Supplies the real clocks through one shared, stateless object, built on first use; C++ makes
 * that initialisation safe between threads.
 */
#include "core/clock.hpp"

namespace varnica {
namespace {
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};
}  // namespace

const Clock& Clock::system() {
  static const SystemClock instance;
  return instance;
}

}  // namespace varnica
