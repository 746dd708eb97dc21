// A scripted HTTP/1.1 server on a local port for tests of outgoing requests: records each
// request and answers it with whatever the test's responder returns (raw response bytes).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnica::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lower_name) const;
};

class FakeUpstream {
 public:
  using Responder = std::function<std::string(const RecordedRequest&)>;
  // Listens on `address` (an IPv4 address of this machine; loopback unless a test made its
  // own network namespace).
  explicit FakeUpstream(Responder responder, std::string address = "127.0.0.1");
  ~FakeUpstream();

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;

  // A complete response with a content-length.
  static std::string response(int status, const std::string& body,
                              const std::string& extra_headers = "");

 private:
  void serve();
  Responder responder_;
  std::string address_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

// A loopback port on which nothing listens (connections are refused).
std::uint16_t refused_port();

}  // namespace varnica::test
