/*
 * Holds the primitives by which queue workers sleep, wake, stop and back off. Workers wait on the
 * wake signal, which a notify or a delayed wake-up ends early. Running tasks register a
 * cancellation token, and a stop refuses new entries, cancels the registered tokens and lets a
 * caller wait until those inside have left. Each class guards its state with its own mutex.
 */
#include "services/task_queue/control.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace varnica::services::task_queue {

namespace asio = boost::asio;

// Wakes every current waiter and is not remembered: with nobody waiting it has no effect on a
// later wait.
void WakeSignal::notify() {
  std::lock_guard lock(mu_);
  for (auto* timer : waiters_) timer->cancel();
  waiters_.clear();
}

asio::awaitable<void> WakeSignal::wait_for(std::chrono::steady_clock::duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  boost::system::error_code ec;  // operation_aborted when woken; either way the wait is over
  // The wait is started under the lock that notify() takes, so a notify() either finds this
  // waiter registered with its wait under way or happened before it: none is lost or raced.
  // (Only trivially destructible temporaries inside co_await: g++ 12 destroys others twice.)
  asio::steady_timer* const waiter = &timer;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, waiter](auto handler) {
        std::lock_guard lock(mu_);
        waiters_.insert(waiter);
        waiter->async_wait(std::move(handler));
      },
      token);
  // After a timeout the waiter is still registered, and its timer lives in this coroutine's frame.
  // It must be removed before the frame ends, or notify() would cancel a destroyed timer. After a
  // notify the erase finds nothing.
  std::lock_guard lock(mu_);
  waiters_.erase(waiter);
}

bool RunningTasks::enter() {
  std::lock_guard lock(mu_);
  if (stop_began_) return false;
  ++inside_;
  return true;
}

void RunningTasks::leave() {
  std::lock_guard lock(mu_);
  --inside_;
  left_.notify_all();
}

void RunningTasks::insert(std::int64_t task_id, CancellationToken token) {
  std::lock_guard lock(mu_);
  // A task that entered before the stop may register after it; stop_all() has then passed over it,
  // so it is cancelled and marked as cut here.
  if (stop_began_) {
    token.cancel();
    cut_.insert(task_id);
  }
  tokens_.insert_or_assign(task_id, std::move(token));
}

bool RunningTasks::erase(std::int64_t task_id) {
  std::lock_guard lock(mu_);
  tokens_.erase(task_id);
  // True tells that the stop cut this task short, as opposed to a cancel by id, which leaves no
  // mark.
  return cut_.erase(task_id) > 0;
}

bool RunningTasks::cancel(std::int64_t task_id) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(task_id);
  if (it == tokens_.end()) return false;
  it->second.cancel();
  return true;
}

void RunningTasks::stop_all() {
  std::lock_guard lock(mu_);
  // A repeated call keeps the first start time, from which wait_quiet() reckons its deadline.
  if (stop_began_) return;
  stop_began_ = std::chrono::steady_clock::now();
  for (const auto& [id, token] : tokens_) {
    // A task the user cancelled before the stop keeps that outcome.
    if (token.is_cancelled()) continue;
    token.cancel();
    cut_.insert(id);
  }
}

bool RunningTasks::wait_quiet(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  if (!stop_began_) return inside_ == 0;
  // The limit runs from the start of the stop, not from this call: with a limit of 10 s, a call
  // made 4 s into the stop waits at most 6 s. False means some task is still inside.
  return left_.wait_until(lock, *stop_began_ + limit, [&] { return inside_ == 0; });
}

void wake_after(const std::shared_ptr<TaskQueueControl>& control, asio::any_io_executor executor,
                std::chrono::steady_clock::duration delay) {
  auto timer = std::make_shared<asio::steady_timer>(std::move(executor), delay);
  // The handler owns the timer, which would otherwise be destroyed on return and cancel the wait.
  // The control is held weakly, so a pending wake-up does not prolong its life.
  timer->async_wait([timer, weak = std::weak_ptr(control)](boost::system::error_code) {
    if (auto c = weak.lock()) c->wake.notify();
  });
}

bool FailureBurst::fail(std::chrono::steady_clock::duration quiet) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  // The gap is measured from the latest failure, so a long run of closely spaced failures stays
  // one burst.
  const bool begins = count_ == 0 || now - last_ > quiet;
  count_ = begins ? 1 : count_ + 1;
  last_ = now;
  return begins;
}

std::uint64_t FailureBurst::recover() {
  std::lock_guard lock(mu_);
  // Returns the length of the burst that just ended, or 0 if there was none, so one caller gets
  // the count.
  return std::exchange(count_, 0);
}

std::uint64_t FailureBurst::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::chrono::milliseconds burst_backoff(std::chrono::milliseconds first,
                                        std::chrono::milliseconds limit, std::uint64_t failures) {
  std::chrono::milliseconds pause = std::min(first, limit);
  // With first 2000 ms and limit 30000 ms, failures 1 to 5 give 2000, 4000, 8000, 16000 and 30000.
  // Stopping at the limit keeps a huge failure count from looping on or overflowing.
  for (std::uint64_t i = 1; i < failures && pause < limit; ++i) pause = std::min(pause * 2, limit);
  return pause;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace varnica::services::task_queue
