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
  // Running jobs are waited for (unless this is one of the pool's threads); queued ones are
  // dropped.
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `job` on one of the pool's threads, in the order posted; any thread.
  void post(std::function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace varnica::http
