// A loopback HTTP address per waiting reader: FFmpeg or ffprobe can be started on it before
// the file it is to read is known, and blocks in its first request until a file is handed
// to the address (or the address is closed). Serves GET and HEAD with byte ranges, one
// request per connection, on 127.0.0.1 only; an address is a random 128-bit token, so no
// other local program can guess one. All members are safe to call from any thread.
#pragma once
#include "core/result.hpp"
#include "platform/unique_fd.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnica::services::transcode {

class SourceRelay {
 public:
  // Listens on an ephemeral port of 127.0.0.1.
  static Result<std::unique_ptr<SourceRelay>> open();
  // Ends every request, waiting or being served, and joins the threads.
  ~SourceRelay();
  SourceRelay(const SourceRelay&) = delete;
  SourceRelay& operator=(const SourceRelay&) = delete;

  // A new address, which waits for its file: the URL to give a reader and the token that
  // binds or closes it.
  struct Address {
    std::string token;
    std::string url;
  };
  Result<Address> add_address();
  // From now on the address serves the file open on `file` (a regular file: its size is
  // taken now). False when the address is closed or unknown.
  bool bind(const std::string& token, platform::UniqueFd file);
  // The address answers 404 from now on; a waiting request is answered at once.
  void close_address(const std::string& token);

  std::uint16_t port() const { return port_; }

 private:
  struct Slot;
  struct Connection;
  SourceRelay(platform::UniqueFd listener, platform::UniqueFd wake, std::uint16_t port);
  void accept_loop();
  void serve(Connection& connection);
  // The slot whose token equals `token`, compared in constant time.
  std::shared_ptr<Slot> find_slot(std::string_view token);

  platform::UniqueFd listener_;
  platform::UniqueFd wake_;  // an eventfd that ends the accept loop
  const std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable bound_;  // a slot was bound or closed, or the relay stops
  std::vector<std::shared_ptr<Slot>> slots_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace varnica::services::transcode
