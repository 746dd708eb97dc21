// A small blocking HTTP/1.1 client for tests that talk to the real server over loopback:
// plain requests (one connection each), raw bytes, and event streams read piece by piece.
// Every wait is bounded (10 s by default) so a broken server fails a test instead of hanging it.
// One client or stream per thread.
#pragma once
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::string body;

  // The first value of `name` (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The body parsed as JSON; fails the test when it is not JSON.
  nlohmann::json json() const;
};

// An open response whose body is read as it arrives (server-sent events, slow bodies).
class EventStream {
 public:
  ~EventStream();
  EventStream(EventStream&&) noexcept;
  int status() const;
  HeaderList headers() const;
  std::string header(std::string_view name) const;

  // The next block of the body ending in an empty line ("data: ...\n\n" or ":\n\n"); "" when
  // the body ended or nothing came within `timeout` (the test then fails on the comparison).
  std::string next_block(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the server ends the body (or the connection) within `timeout`.
  bool ends(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;
  explicit EventStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::string host = "127.0.0.1");

  HttpResponse get(const std::string& target, const HeaderList& headers = {});
  HttpResponse head(const std::string& target, const HeaderList& headers = {});
  HttpResponse post(const std::string& target, const std::string& body,
                    const std::string& content_type = "application/json",
                    const HeaderList& headers = {});
  HttpResponse patch(const std::string& target, const std::string& body,
                     const std::string& content_type = "application/json",
                     const HeaderList& headers = {});
  HttpResponse del(const std::string& target, const HeaderList& headers = {});
  // Any method; "content-length" is added for a non-empty body.
  HttpResponse request(const std::string& method, const std::string& target,
                       const std::string& body = "", const HeaderList& headers = {});
  // Sends `bytes` as they are and returns everything the server writes until it closes.
  std::string raw(const std::string& bytes);
  // Sends a GET and returns once the head of the answer has arrived.
  EventStream open_stream(const std::string& target, const HeaderList& headers = {});

  std::uint16_t port() const { return port_; }

  // When set, a request that cannot connect, send or read its answer gives status 0 without
  // failing the test: for clients that expect the server to go away under them.
  bool quiet_failures = false;

 private:
  std::string host_;
  std::uint16_t port_;
};

}  // namespace varnica::test
