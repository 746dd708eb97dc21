// The embedded HTTP/1.1 server: one IPv4 listener and one session per connection (read a
// request, let the router answer it on one of the server's handler threads, write the answer,
// repeat while the connection is kept alive). `start_http_server` is called once, from any
// thread; the server then runs on the given io_context until `stop` or until it stops.
#pragma once
#include "core/result.hpp"
#include "http/router.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace varnica::http {

struct ServerConfig {
  std::string address = "127.0.0.1";  // an IPv4 address: 127.0.0.1, or 0.0.0.0 for all interfaces
  std::uint16_t port = 8790;          // 0 picks a free port (tests)
  // Called once, on the calling thread, as soon as the socket listens, with the bound port.
  std::function<void(std::uint16_t port)> on_ready;
  // Single-threaded io_contexts that take the accepted connections in turn; empty: every
  // connection runs on a strand of the listener's io_context. They must outlive the server.
  std::vector<boost::asio::io_context*> connection_loops;
  // Reading one request (its head and body) and writing one piece of an answer must each
  // finish within this time, else the connection is dropped; an idle keep-alive connection
  // counts too (its next request's reading has begun). No limit while a handler works.
  std::chrono::steady_clock::duration io_timeout = std::chrono::seconds(60);
};

class HttpServer {
 public:
  // Stops, then waits for the route handlers still running and drops those not begun, so none
  // outlives the server. Destroy it before the io_contexts and the pool it was given.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port the listener is bound to.
  std::uint16_t port() const;
  // Closes the listener and every open connection, and returns once they are closed or cut.
  // A request being answered gets its answer first (503 "The program is stopping" when its
  // handler has not answered within 2 s), with the connection closed after it; the wait
  // ends after 3 s at most. Any thread but the connections' own; idempotent.
  void stop();

  // Built by start_http_server only.
  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Logs "[Server] Starting Boost.Beast server on {address}:{port}", opens the listener (IPv4,
// SO_REUSEADDR, backlog 128, no retry), logs "[Server] Listening on {address}:{port}", calls
// `on_ready` and starts accepting. Handlers run on the server's own handler threads and
// streaming bodies read through `blocking`; the router is shared read-only.
// On failure logs "Boost.Beast server error: {reason}" (target "varnica_lib") and returns the
// error; the rest of the program is unaffected.
Result<std::unique_ptr<HttpServer>> start_http_server(boost::asio::io_context& io,
                                                      boost::asio::thread_pool& blocking,
                                                      std::shared_ptr<const Router> router,
                                                      ServerConfig config);

}  // namespace varnica::http
