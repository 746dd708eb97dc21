// The executors a streaming body may use while its connection sends it. Included only by
// the .cpp files that implement streaming bodies (it pulls in Asio).
#pragma once
#include "http/response.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

namespace varnica::http {

struct StreamContext {
  // The connection's strand: run short, non-blocking steps and timers here.
  boost::asio::any_io_executor io;
  // The blocking pool: run file reads and other blocking calls here.
  boost::asio::thread_pool::executor_type blocking;
};

}  // namespace varnica::http
