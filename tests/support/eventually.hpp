// Waiting in a test for a state that background work brings about.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace varnica::test {

// Polls `done` every `interval` until it holds or `limit` has passed, then asks once more:
// bounded, so a broken component fails its test instead of hanging it.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(interval);
  }
  return done();
}

}  // namespace varnica::test
