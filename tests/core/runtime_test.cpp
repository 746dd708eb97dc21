/*
 * Checks the hand-over between coroutines on the I/O executor and jobs on the blocking pool: where
 * a job runs, where its coroutine resumes, and how a thrown exception differs from an error the
 * job returns.
 */
#include "core/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <thread>

namespace varnica {
namespace {

namespace asio = boost::asio;

// Starts the coroutine on the runtime and blocks the calling thread until its result is there.
// Call it from outside the I/O threads, since one that waits here cannot run the task. The wait
// also keeps a capturing lambda passed as a temporary alive until its coroutine is done.
template <class T>
T run(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

TEST(Runtime, BlockingJobsRunOffTheIoThreadsAndReportAThrow) {
  Runtime runtime({1, 2});
  const auto io_thread = run(runtime, []() -> asio::awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());

  auto outcome = run(runtime, [&]() -> asio::awaitable<std::pair<Result<std::thread::id>, bool>> {
    auto job = co_await run_blocking(runtime.blocking(), [] { return std::this_thread::get_id(); });
    // Read after the co_await, so it tells which thread resumed the coroutine.
    const bool back_on_io = std::this_thread::get_id() == io_thread;
    co_return std::make_pair(job, back_on_io);
  }());
  ASSERT_TRUE(outcome.first);
  EXPECT_NE(*outcome.first, io_thread);
  EXPECT_TRUE(outcome.second);  // the coroutine resumes on its own executor

  auto failed = run(runtime, [&]() -> asio::awaitable<Result<void>> {
    co_return co_await run_blocking(runtime.blocking(),
                                    [] { throw std::runtime_error("job broke"); });
  }());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "job broke");

  // A job's own error result comes back inside the join result.
  auto inner = run(runtime, [&]() -> asio::awaitable<Result<Result<int>>> {
    // The outer Result says whether the job ran without throwing, the inner one is what it
    // returned.
    co_return co_await run_blocking(runtime.blocking(),
                                    []() -> Result<int> { return Error::other("inner"); });
  }());
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->error().message, "inner");
}

}  // namespace
}  // namespace varnica
