// The threads that run route handlers for the server's connection loops. Each idle thread
// sleeps on its own semaphore, so handing a request over never makes the loop wait: with a
// condition variable shared by many sleeping threads, a second signal soon after the first
// blocks the signalling thread until the first sleeper has woken, and a loop stalled there
// stalls every connection it serves. Threads are started as jobs arrive, up to the limit.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>

namespace varnica::http {

class HandlerPool {
 public:
  explicit HandlerPool(std::size_t max_threads);
  // Calls shut_down.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `job` on one of the pool's threads, in the order posted; any thread. Dropped once the
  // pool is shut down.
  void post(std::function<void()> job);
  // Drops the queued jobs and returns once the running ones have ended and their captures are
  // released (on one of the pool's threads, that thread's job is not waited for). Idempotent;
  // any thread, but not from two at once.
  void shut_down();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace varnica::http
