// A mutex that stays unusable once a holder ended by an exception, so a half-done run is
// never silently followed by another: every later holder sees `poisoned()` and refuses to
// work. Safe from any thread; the guard is used on the thread that took it.
#pragma once
#include <atomic>
#include <exception>
#include <mutex>

namespace varnica {

struct PoisonableMutex {
  std::mutex mu;
  std::atomic<bool> poisoned{false};
};

// Holds the mutex for its scope; leaving the scope by an exception poisons it for good.
class PoisonGuard {
 public:
  explicit PoisonGuard(PoisonableMutex& m)
      : m_(m), lock_(m.mu), exceptions_(std::uncaught_exceptions()) {}
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > exceptions_) m_.poisoned = true;
  }
  PoisonGuard(const PoisonGuard&) = delete;
  PoisonGuard& operator=(const PoisonGuard&) = delete;
  bool poisoned() const { return m_.poisoned; }

 private:
  PoisonableMutex& m_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

}  // namespace varnica
