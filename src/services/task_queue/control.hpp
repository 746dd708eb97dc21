// The queue's shared control: the pause and running flags, the wake-up signal of idle workers
// and the cancellation tokens of the tasks running now. One per process, held by AppState and
// shared by std::shared_ptr; every member is safe to use from any thread.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

// Task id to the cancellation token of the task running under it.
class RunningTasks {
 public:
  // Replaces an entry with the same id.
  void insert(std::int64_t task_id, CancellationToken token);
  void erase(std::int64_t task_id);
  // Cancels the token of a running task; false when no task runs under that id.
  bool cancel(std::int64_t task_id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, CancellationToken> tokens_;
};

struct TaskQueueControl {
  std::atomic<bool> paused{false};   // workers claim nothing while set
  std::atomic<bool> running{false};  // set once by start_task_queue; workers end when cleared
  WakeSignal wake;
  RunningTasks running_tasks;
};

// Fires `control`'s wake signal once after `delay` from a timer on `executor`, unless the
// control is gone by then. Used when a retried task becomes due.
void wake_after(const std::shared_ptr<TaskQueueControl>& control,
                boost::asio::any_io_executor executor, std::chrono::steady_clock::duration delay);

// Sleeps on the calling coroutine's executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace varnica::services::task_queue
