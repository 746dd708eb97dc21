/*
 * Starts and stops the program's threads. One io_context is shared by a few threads, a pool takes
 * blocking jobs, and each connection loop has an io_context and a thread of its own. Work guards
 * keep idle run() calls from returning until the destructor stops and joins everything, connection
 * loops first.
 */
#include "core/runtime.hpp"

#include <algorithm>

namespace varnica {
namespace {

// hardware_concurrency() may return 0, which the clamp turns into 2; 16 processors give 4.
std::size_t default_io_threads() {
  const std::size_t cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cpus, 2, 4);
}

}  // namespace

Runtime::Runtime(RuntimeOptions options)
    : work_(boost::asio::make_work_guard(io_)),
      blocking_(options.blocking_threads ? options.blocking_threads : kDefaultBlockingThreads) {
  const std::size_t n = options.io_threads ? options.io_threads : default_io_threads();
  io_threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) io_threads_.emplace_back([this] { io_.run(); });

  const std::size_t loops = options.connection_threads
                                ? options.connection_threads
                                : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < loops; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    loop_ptrs_.push_back(&loops_.back()->io);
  }
  // Threads start only once every Loop exists. Each Loop sits behind a unique_ptr, so the captured
  // reference stays valid.
  for (auto& loop : loops_) loop_threads_.emplace_back([&io = loop->io] { io.run(); });
}

Runtime::~Runtime() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& t : loop_threads_) t.join();
  work_.reset();
  io_.stop();
  for (auto& t : io_threads_) t.join();
  // Queued jobs are dropped; a running one is waited for.
  blocking_.stop();
  blocking_.join();
}

// Rethrowing is how the stored exception's type is recovered. A null pointer and a non-standard
// exception share the fallback text.
std::string join_failure_text(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "the job ended without a result";
}

}  // namespace varnica
