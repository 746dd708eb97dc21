// The stop phase of the orderly shutdown: the task queue, the program's child processes and
// its listener are stopped once per process, in a fixed order, whichever way the program
// quits. Subsystems hook their step in at start-up; run() may be called from any thread, and a
// caller that arrives while another runs the phase waits for it to finish.
#pragma once
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace varnica::app {

// The steps in the order they run.
enum class StopStep {
  TaskQueue,       // the task queue claims no more and cancels its running tasks
  Addons,          // the add-on sidecars
  NativePlayer,    // the native video player
  Transcodes,      // the transcode sessions
  HttpListener,    // the HTTP server's listener, late so the page is served until then
  TaskQueueDrain,  // the wait for the cancelled tasks, so no writer is left at the checkpoint
  Count_
};

class StopPhase {
 public:
  // Sets the step's work; a later call replaces it. Call before the phase can run.
  void set_step(StopStep step, std::function<void()> work) {
    std::lock_guard lock(mutex_);
    steps_[static_cast<std::size_t>(step)] = std::move(work);
  }

  // Runs the phase unless it ran already; true for the one caller that ran it.
  bool run() {
    std::unique_lock lock(mutex_);
    if (state_ == State::Done) return false;
    if (state_ == State::Running) {
      done_.wait(lock, [&] { return state_ == State::Done; });
      return false;
    }
    state_ = State::Running;
    const auto steps = steps_;
    lock.unlock();
    for (const auto& step : steps)
      if (step) step();
    lock.lock();
    state_ = State::Done;
    done_.notify_all();
    return true;
  }

 private:
  enum class State { NotStarted, Running, Done };
  std::mutex mutex_;
  std::condition_variable done_;
  State state_ = State::NotStarted;
  std::array<std::function<void()>, static_cast<std::size_t>(StopStep::Count_)> steps_;
};

}  // namespace varnica::app
