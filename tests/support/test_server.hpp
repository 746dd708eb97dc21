// The real HTTP server on an ephemeral loopback port, serving a given router with its own
// io_context threads and blocking pool; stopped and joined when the object goes away.
#pragma once
#include "http/router.hpp"

#include <cstdint>
#include <memory>

namespace varnica::test {

class TestServer {
 public:
  explicit TestServer(http::Router router);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnica::test
