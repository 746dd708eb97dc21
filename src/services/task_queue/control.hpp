// The queue's shared control: the pause and running flags, the wake-up signal of idle workers
// and the cancellation tokens of the tasks running now. One per process, held by AppState and
// shared by std::shared_ptr; every member is safe to use from any thread.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

namespace varnica::services::task_queue {

// The log target of the queue and its task bodies.
inline constexpr std::string_view kLogTarget = "varnica_lib::services::task_queue";

// A cancellation flag shared by copies: cancelling one copy cancels them all.
class CancellationToken {
 public:
  CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool is_cancelled() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Wakes the coroutines that wait on it at the moment it fires; later waiters are unaffected.
class WakeSignal {
 public:
  void notify();
  // Returns at the next notify() or after `timeout`, whichever comes first.
  boost::asio::awaitable<void> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mu_;
  // The timers of the current waiters, each owned by its waiting coroutine, which removes it
  // before it ends; every call on them is made under mu_.
  std::set<boost::asio::steady_timer*> waiters_;
};

// Task id to the cancellation token of the task running under it, and the gate the program's
// stop closes: once it is closed no worker begins a claim, every running task is cancelled,
// and the stop can wait for the workers still inside.
class RunningTasks {
 public:
  // Lets a worker in to claim and run a task; false once the stop has begun. Each true is
  // paired with one leave() when the worker is done with the task (or found none).
  bool enter();
  void leave();
  // Replaces an entry with the same id. A task registered after the stop began is cancelled
  // at once, as a cut one.
  void insert(std::int64_t task_id, CancellationToken token);
  // Removes the entry; true when the stop cut the task, which then is to run again at the next
  // start instead of being recorded as cancelled or done.
  bool erase(std::int64_t task_id);
  // Cancels the token of a running task; false when no task runs under that id.
  bool cancel(std::int64_t task_id);
  // Begins the stop: closes the gate and cancels every running task not cancelled already.
  // Idempotent; the first call starts the clock of wait_quiet.
  void stop_all();
  // Waits until no worker is inside, or until `limit` after the stop began; true when none is.
  bool wait_quiet(std::chrono::steady_clock::duration limit);

 private:
  mutable std::mutex mu_;
  std::condition_variable left_;
  std::unordered_map<std::int64_t, CancellationToken> tokens_;
  std::set<std::int64_t> cut_;  // tasks the stop cancelled
  std::size_t inside_ = 0;      // workers between enter() and leave()
  std::optional<std::chrono::steady_clock::time_point> stop_began_;
};

// A worker's pass through the stop's gate (RunningTasks::enter), left when it goes out of
// scope; false when the stop has begun and the worker is to write nothing more.
class TaskAdmission {
 public:
  explicit TaskAdmission(RunningTasks& tasks) : tasks_(tasks), admitted_(tasks.enter()) {}
  ~TaskAdmission() {
    if (admitted_) tasks_.leave();
  }
  TaskAdmission(const TaskAdmission&) = delete;
  TaskAdmission& operator=(const TaskAdmission&) = delete;
  explicit operator bool() const { return admitted_; }

 private:
  RunningTasks& tasks_;
  const bool admitted_;
};

// The queue's own writes (claims, recorded outcomes) failing in a row, shared by the workers
// so that a burst, such as a full disk, is logged once and not once a poll: the failure that
// begins a burst is to be logged, the others are only counted until a write succeeds.
class FailureBurst {
 public:
  // Counts a failure; true when it begins a burst: the first since the last recovery, or
  // since `quiet` without any failure.
  bool fail(std::chrono::steady_clock::duration quiet = std::chrono::minutes(5));
  // Ends the burst under way; the number of failures it had, 0 when there was none.
  std::uint64_t recover();
  // The failures of the burst under way.
  std::uint64_t count() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_{};
};

// `first`, doubled for each failure of a burst after the first, at most `limit`.
std::chrono::milliseconds burst_backoff(std::chrono::milliseconds first,
                                        std::chrono::milliseconds limit, std::uint64_t failures);

struct TaskQueueControl {
  std::atomic<bool> paused{false};   // workers claim nothing while set
  std::atomic<bool> running{false};  // set once by start_task_queue; workers end when cleared
  WakeSignal wake;
  RunningTasks running_tasks;
  FailureBurst write_failures;
};

// Fires `control`'s wake signal once after `delay` from a timer on `executor`, unless the
// control is gone by then. Used when a retried task becomes due.
void wake_after(const std::shared_ptr<TaskQueueControl>& control,
                boost::asio::any_io_executor executor, std::chrono::steady_clock::duration delay);

// Sleeps on the calling coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace varnica::services::task_queue
