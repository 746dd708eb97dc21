// The program's outgoing HTTP client (libcurl): sidecar calls, downloads, the update check
// and the remote-server proxy. One shared instance; every method may be called from any
// thread at once. Calls block: run them on the blocking pool.
#pragma once
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnica::services {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct OutgoingRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;  // sent only when not empty
  // Overall limit for this request; none by default (long downloads and streams).
  std::optional<std::chrono::milliseconds> timeout;
  // false: a redirect is answered as it is, not followed.
  bool follow_redirects = true;
  // send(): a body longer than this ends the transfer with an error instead of being kept.
  std::optional<std::size_t> max_body{};
};

struct ResponseHead {
  int status = 0;
  HeaderList headers;     // names as sent, in order; of the final response after redirects
  std::string final_url;  // where the final response came from, after redirects
};

struct BufferedResponse {
  ResponseHead head;
  std::string body;
};

// The body of a response whose head has arrived, read chunk by chunk as it comes in.
// Destroying it aborts the transfer.
class StreamingResponse {
 public:
  virtual ~StreamingResponse() = default;
  const ResponseHead& head() const { return head_; }
  // Blocks until the next chunk; nullopt at the end of the body (or when the transfer broke
  // after the head: the body is then cut short).
  virtual std::optional<std::string> next_chunk() = 0;
  // As next_chunk, but waits at most `limit`; then `timed_out` is set and nothing is lost
  // (a later call returns the chunk).
  virtual std::optional<std::string> next_chunk_within(std::chrono::milliseconds limit,
                                                       bool& timed_out) = 0;
  // Ends the transfer from any thread: a waiting or later next_chunk returns nullopt.
  virtual void abort() = 0;
  // Once next_chunk has returned nullopt: the client's text when the transfer broke (the body
  // is cut short), nothing when the body ended normally or was aborted.
  virtual std::optional<std::string> failure() const = 0;

 protected:
  ResponseHead head_;
};

// The status code, a blank and its standard reason phrase ("503 Service Unavailable"), or
// "<unknown status code>" after the code when it has none.
std::string status_with_reason(int status);

class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{5000};
    long max_redirects = 10;
    // The most body bytes one read hands over; 0 keeps the library's default (16 KiB). Large
    // downloads go faster with fewer, larger pieces.
    std::size_t receive_buffer = 0;
    // A PEM file of the certificate authorities to trust instead of the system's; empty: the
    // system's.
    std::string ca_file{};
  };
  HttpClient();
  explicit HttpClient(Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends and collects the whole answer. A failure before a response head (bad URL,
  // resolution, refused, connect time-out, TLS, too many redirects) is an error with the
  // client's text; any HTTP status is a success. A body beyond `max_body` is an error too.
  Result<BufferedResponse> send(const OutgoingRequest& request) const;

  // Sends and returns once the final response head has arrived; the body streams after.
  Result<std::unique_ptr<StreamingResponse>> open(const OutgoingRequest& request) const;
  // As open, but while the head is awaited `abandon` is asked every `poll`; when it answers
  // true the request is dropped and the error is "request abandoned".
  Result<std::unique_ptr<StreamingResponse>> open(const OutgoingRequest& request,
                                                  const std::function<bool()>& abandon,
                                                  std::chrono::milliseconds poll) const;

 private:
  Options options_;
};

}  // namespace varnica::services
