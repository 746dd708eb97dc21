// The hand-over of a request body read as it arrives: the handler's thread asks for the next
// piece (BodyReader::read) and sleeps; the connection, told through `wake`, reads that piece
// from its socket and delivers it. One piece is asked for at a time, so the connection never
// reads more of the body than the handler has taken. `read` runs on the handler's thread, the
// other members on the connection's executor.
#pragma once
#include "http/request.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace varnica::http {

class PulledBody final : public BodyReader {
 public:
  // `wake` tells the connection that a piece is wanted; it answers false when the connection
  // is gone, and the read then fails.
  explicit PulledBody(std::function<bool()> wake) : wake_(std::move(wake)) {}

  Piece read() override;

  // Whether the handler waits for a piece; the request is cleared.
  bool take_request();
  // Hands over `bytes` (empty only with `last`); with `last` the body ends after them.
  void deliver(std::string bytes, bool last);
  // Ends the body with `status` unless it has ended already (a piece delivered and not yet
  // taken is still read first).
  void finish(Status status);
  // Whether the connection has read the body to its end.
  bool complete();

 private:
  std::function<bool()> wake_;
  std::mutex mu_;
  std::condition_variable ready_;
  bool wanted_ = false;
  std::optional<std::string> piece_;
  std::optional<Status> end_;
};

}  // namespace varnica::http
