// Bounds how many watch imports run at once across all watches: a burst of new files waits
// here, holding no thread, instead of waiting on a database pool until it times out. Also
// runs the imports of one path one after another. Thread-safe; await from coroutines.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>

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

  // Resumes once no other import of `path` runs (a new file's "created" and "modified" events
  // each start one; at once they would race to insert its row); give it back with
  // release_path(). Such overlaps are short and rare, so the wait polls.
  boost::asio::awaitable<void> claim_path(const std::string& path) {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (paths_.insert(path).second) co_return;
      }
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                      std::chrono::milliseconds(2));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
  }
  void release_path(const std::string& path) {
    std::lock_guard lock(mu_);
    paths_.erase(path);
  }

 private:
  // A buffered channel as a counting semaphore: each held permit is one buffered message.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
  std::mutex mu_;
  std::set<std::string> paths_;  // paths being imported
};

}  // namespace varnica::services::directory_watcher
