// The asynchronous runtime every background activity runs on: one io_context served by a
// small pool of threads (network I/O, timers, coroutines) and a separate pool for blocking
// database and file work. Thread-safe; owned by the shell for the life of the process.
#pragma once
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace varnica {

// Blocking jobs wait on pools, files and child processes, and a few run for the life of the
// process, so the pool is sized well above the processor count.
inline constexpr std::size_t kDefaultBlockingThreads = 32;

struct RuntimeOptions {
  std::size_t io_threads = 0;          // 0: two to four, by the processor count
  std::size_t blocking_threads = 0;    // 0: kDefaultBlockingThreads
  std::size_t connection_threads = 0;  // 0: one per processor
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the io_context and both pools; a blocking job already running is waited for.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking() { return blocking_; }
  // The HTTP server's connection loops: single-threaded io_contexts, each run by its own
  // thread. A connection lives on one loop, so its steps need no strand and no thread hand-off,
  // which on a shared multi-threaded io_context cost more than serving a thumbnail.
  const std::vector<boost::asio::io_context*>& connection_loops() const { return loop_ptrs_; }

 private:
  struct Loop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
  };

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> io_threads_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<boost::asio::io_context*> loop_ptrs_;
  std::vector<std::thread> loop_threads_;
};

// The text of a blocking job that ended by throwing instead of returning.
std::string join_failure_text(std::exception_ptr failure);

// Runs `job` as one job on the blocking pool and resumes the awaiting coroutine with its
// value, or with an error when the job threw (the job could not be joined normally).
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<Result<R>> run_blocking(boost::asio::thread_pool& pool, F job) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await boost::asio::co_spawn(
          pool,
          [&]() -> boost::asio::awaitable<void> {
            job();
            co_return;
          },
          boost::asio::use_awaitable);
      co_return ok();
    } else {
      // In place: R may itself be a Result, which would make a plain conversion ambiguous.
      co_return Result<R>(boost::system::in_place_value,
                          co_await boost::asio::co_spawn(
                              pool, [&]() -> boost::asio::awaitable<R> { co_return job(); },
                              boost::asio::use_awaitable));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  co_return Result<R>(boost::system::in_place_error, Error::other(join_failure_text(failure)));
}

}  // namespace varnica
