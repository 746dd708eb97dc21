/*
 * Runs an HttpServer inside the test process, with two threads on the io_context and a pool of
 * four. If the start fails, the test is failed but the object stays usable and port() gives 0.
 */
#include "support/test_server.hpp"

#include "http/server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>
#include <vector>

namespace varnica::test {

// Members are destroyed in reverse order, so the server goes before the pool and io_context it was
// started with.
struct TestServer::Impl {
  boost::asio::io_context io;
  boost::asio::thread_pool pool{4};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::unique_ptr<http::HttpServer> server;
  std::vector<std::thread> threads;
};

TestServer::TestServer(http::Router router) : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, which port() reports.
  auto started = http::start_http_server(
      impl_->io, impl_->pool, std::make_shared<const http::Router>(std::move(router)),
      {.address = "127.0.0.1", .port = 0, .on_ready = {}, .connection_loops = {}});
  if (!started) {
    ADD_FAILURE() << "server did not start: " << started.error().message;
  } else {
    impl_->server = std::move(*started);
  }
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

TestServer::~TestServer() {
  // Closing every connection lets the io_context run out of work, so its threads end on their
  // own once each session has wound down.
  if (impl_->server) impl_->server->stop();
  // While the guard exists, run() does not return and the joins below would hang.
  impl_->work.reset();
  for (auto& t : impl_->threads) t.join();
  impl_->pool.join();
}

std::uint16_t TestServer::port() const {
  return impl_->server ? impl_->server->port() : 0;
}

}  // namespace varnica::test
