#include "http/handler_pool.hpp"

#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

namespace varnica::http {

struct HandlerPool::State {
  struct Worker {
    std::binary_semaphore wake{0};
    std::thread thread;
  };

  explicit State(std::size_t max) : max_threads(max == 0 ? 1 : max) {}

  std::size_t max_threads;
  std::mutex mu;
  bool stopping = false;
  std::deque<std::function<void()>> jobs;
  // A worker is here only while it waits on its semaphore, and is taken out by whoever
  // releases it, so each semaphore is released at most once per wait.
  std::vector<Worker*> idle;
  std::vector<std::unique_ptr<Worker>> workers;

  // The threads keep the state alive, so a pool ended from one of them stays safe.
  static void run(std::shared_ptr<State> self, Worker* me) {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(self->mu);
        if (self->stopping) return;
        if (self->jobs.empty()) {
          self->idle.push_back(me);
        } else {
          job = std::move(self->jobs.front());
          self->jobs.pop_front();
        }
      }
      if (job) {
        job();
      } else {
        me->wake.acquire();
      }
    }
  }
};

HandlerPool::HandlerPool(std::size_t max_threads)
    : state_(std::make_shared<State>(max_threads)) {}

HandlerPool::~HandlerPool() {
  shut_down();
}

void HandlerPool::shut_down() {
  std::vector<State::Worker*> idle;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    idle.swap(state_->idle);
  }
  for (auto* worker : idle) worker->wake.release();
  // Safe without the lock: with `stopping` set no worker is added any more.
  for (auto& worker : state_->workers) {
    if (!worker->thread.joinable()) continue;  // an earlier shut_down ended it
    if (worker->thread.get_id() == std::this_thread::get_id()) {
      worker->thread.detach();
    } else {
      worker->thread.join();
    }
  }
  // Dropped outside the lock: a job's captures may post again while they are destroyed.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    dropped.swap(state_->jobs);
  }
}

void HandlerPool::post(std::function<void()> job) {
  State::Worker* wake = nullptr;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return;
    state_->jobs.push_back(std::move(job));
    if (!state_->idle.empty()) {
      wake = state_->idle.back();
      state_->idle.pop_back();
    } else if (state_->workers.size() < state_->max_threads) {
      auto worker = std::make_unique<State::Worker>();
      worker->thread = std::thread(&State::run, state_, worker.get());
      state_->workers.push_back(std::move(worker));
    }
  }
  if (wake) wake->wake.release();
}

}  // namespace varnica::http
