// Bounds how many watch imports run at once across all watches: a burst of new files waits
// here, holding no thread, instead of waiting on a database pool until it times out.
// Thread-safe; acquire from coroutines on the runtime.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>

namespace varnica::services::directory_watcher {

class ImportGate {
 public:
  ImportGate(const boost::asio::any_io_executor& executor, std::size_t permits)
      : slots_(executor, permits == 0 ? 1 : permits) {}

  // Resumes once a permit is free; give it back with release().
  boost::asio::awaitable<void> acquire() {
    co_await slots_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  }
  void release() {
    slots_.try_receive([](boost::system::error_code) {});
  }

 private:
  // A buffered channel as a counting semaphore: each held permit is one buffered message.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

}  // namespace varnica::services::directory_watcher
