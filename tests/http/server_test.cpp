/*
 * Starts the real HTTP server on a loopback port and talks to it over TCP, checking what a client
 * sees: statuses, headers, bodies, ranges, dates, time limits and how connections end. Many tests
 * pair a ready-made server helper with an HTTP client. Where exact bytes or timing matter a raw
 * socket is used, and where a test stops the server itself a wrapper can own the I/O context, its
 * thread and the pool. Tests that run their own loops shut down in a fixed order: stop the server,
 * release the work guards, join the I/O threads, join the pool.
 */
#include "http/server.hpp"

#include "http/readers.hpp"
#include "http/static_files.hpp"
#include "routes/route_table.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnica {
namespace {

using test::HttpClient;
using test::TestServer;

http::Router echo_router() {
  http::Router router = routes::build_router(nullptr);
  router.post("/echo/{id}", [](const http::Request& r) -> AppResult<http::Response> {
    // The readers run one after another: path, then query, then body. VARNICA_TRY leaves the
    // handler at the first refusal, so a request wrong in several ways is answered for the
    // earliest of them.
    const std::int64_t id = VARNICA_TRY(http::path_i64(r, "id"));
    const auto library = VARNICA_TRY(http::QueryReader(r).optional_text("library_id"));
    const auto fields = VARNICA_TRY(http::JsonFields::from(r));
    const std::string name = VARNICA_TRY(fields.text("name"));
    return http::json_response({{"id", id},
                                {"library", library.value_or("primary")},
                                {"name", name},
                                {"size", r.body.size()}});
  });
  router.get("/peer", [](const http::Request& r) -> AppResult<http::Response> {
    return http::text_response(200, r.peer_address());
  });
  return router;
}

TEST(HttpServerTest, HealthAndApiInformation) {
  TestServer server(routes::build_router(nullptr));
  HttpClient client(server.port());

  const auto health = client.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"healthy"})");
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.header("cache-control"), "no-store");
  EXPECT_EQ(health.header("referrer-policy"), "no-referrer");

  const auto api = client.get("/api");
  EXPECT_EQ(api.status, 200);
  EXPECT_EQ(api.body, std::string(R"({"name":"Varnica","status":"running","version":")") +
                          VARNICA_VERSION + "\"}");

  for (const char* path : {"/api", "/health"}) {
    const auto refused = client.post(path, "", "");
    EXPECT_EQ(refused.status, 405) << path;
    EXPECT_EQ(refused.header("allow"), "GET,HEAD") << path;
  }
  const auto head = client.head("/health");
  EXPECT_EQ(head.status, 200);
  // Twenty is the length of {"status":"healthy"}: a HEAD answer declares the size a GET would
  // send, and sends no body.
  EXPECT_EQ(head.header("content-length"), "20");
  EXPECT_EQ(head.body, "");

  const auto missing = client.get("/api/tags/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.header("cache-control"), "no-store");
}

TEST(HttpServerTest, ReadersRefuseInTheirOrderWithPlainText) {
  TestServer server(echo_router());
  HttpClient client(server.port());
  struct Case {
    const char* target;
    const char* body;
    const char* content_type;
    int status;
    const char* starts_with;
  };
  // Down the table one fault is removed at a time while later ones stay. The first row has a bad
  // id, a doubled query key, a body that is not JSON and the wrong content type, and is refused
  // for the id. With a good id the query is blamed, then the content type, then the syntax, and
  // last the fields.
  const Case cases[] = {
      {"/echo/x?library_id=a&library_id=b", "{", "text/plain", 400, "Invalid URL: "},
      {"/echo/1?library_id=a&library_id=b", "{", "text/plain", 400,
       "Failed to deserialize query string: duplicate field `library_id`"},
      {"/echo/1", "{}", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/echo/1", "{", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"/echo/1", "{}", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {"/echo/1", R"({"name":"a","name":"b"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = client.post(c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.starts_with)) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  // %70 decodes to p, which gives "primary". The unknown query key other and the unknown field x
  // are ignored, yet size is 18 because it counts the body as sent, x included.
  const auto ok = client.post("/echo/-5?library_id=%70rimary&other=1", R"({"name":"n","x":1})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"id":-5,"library":"primary","name":"n","size":18})");
}

TEST(HttpServerTest, BodyLimitIsTwoMebibytes) {
  TestServer server(echo_router());
  HttpClient client(server.port());
  const std::string prefix = R"({"name":")";
  const std::string suffix = R"("})";
  const std::size_t limit = 2 * 1024 * 1024;
  // The limit is 2097152 bytes. The prefix takes 9 and the suffix 2, leaving 2097141 letters, so
  // the body is valid JSON of just the permitted size.
  const std::string exact =
      prefix + std::string(limit - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(exact.size(), limit);

  const auto fits = client.post("/echo/1", exact);
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.json()["size"], limit);

  // One trailing space leaves the JSON valid, so the size is the sole reason for the 413.
  const auto refused = client.post("/echo/1", exact + " ");
  EXPECT_EQ(refused.status, 413);
  EXPECT_TRUE(refused.body.starts_with("Failed to buffer the request body")) << refused.body;

  // Chunked bodies have no length up front; they are cut off while they are read.
  const std::string chunked =
      "POST /echo/1 HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
      "transfer-encoding: chunked\r\n\r\n" +
      [&] {
        std::stringstream s;
        // One chunk of limit + 1 bytes, 200001 in hex, then the empty chunk that ends the body.
        // The space inside the chunk is the byte over the limit.
        s << std::hex << exact.size() + 1 << "\r\n" << exact << " \r\n0\r\n\r\n";
        return s.str();
      }();
  EXPECT_TRUE(client.raw(chunked).starts_with("HTTP/1.1 413")) << "chunked body over the limit";

  // A client that waits for a go-ahead gets one when its body fits, and the refusal at once
  // when it does not.
  const std::string expect =
      "POST /echo/1 HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
      "expect: 100-continue\r\nconnection: close\r\ncontent-length: ";
  // The body is the 12 bytes declared, so the interim 100 and the final 200 come back to back. The
  // next request declares 3000000, more than 2097152, and gets its 413 with no 100 before it and
  // no body sent.
  const std::string go_ahead = client.raw(expect + "12\r\n\r\n{\"name\":\"n\"}");
  EXPECT_TRUE(go_ahead.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << go_ahead;
  EXPECT_TRUE(client.raw(expect + "3000000\r\n\r\n").starts_with("HTTP/1.1 413"));
}

TEST(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer server(echo_router());
  HttpClient client(server.port());
  // Both requests are handed over as one string, so the second can already be waiting while the
  // first is served and must not be lost. The second asks for close, which ends the exchange.
  const std::string two =
      "GET /health HTTP/1.1\r\nhost: x\r\n\r\n"
      "GET /peer HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
  const std::string answer = client.raw(two);
  EXPECT_NE(answer.find(R"({"status":"healthy"})"), std::string::npos) << answer;
  EXPECT_NE(answer.find("127.0.0.1:"), std::string::npos) << answer;
}

TEST(HttpServerTest, MalformedRequestsAreRefused) {
  TestServer server(echo_router());
  HttpClient client(server.port());
  EXPECT_TRUE(client.raw("NOT A REQUEST\r\n\r\n").starts_with("HTTP/1.1 400"))
      << "bad request line";
  const std::string huge_header =
      "GET /health HTTP/1.1\r\nx-big: " + std::string(70000, 'a') + "\r\n\r\n";
  EXPECT_TRUE(client.raw(huge_header).starts_with("HTTP/1.1 431"));
}

TEST(HttpServerTest, PeerAddressAndHeaderSafety) {
  http::Router router;
  router.get("/reflect", [](const http::Request& r) -> AppResult<http::Response> {
    http::Response res = http::text_response(200, r.peer_ip);
    // The result is dereferenced at once, so requests to this route have to carry v. The value set
    // here is already percent-decoded.
    res.headers.set("x-echo", *http::QueryReader(r).text("v"));
    return res;
  });
  TestServer server(std::move(router));
  HttpClient client(server.port());
  const auto plain = client.get("/reflect?v=abc");
  EXPECT_EQ(plain.body, "127.0.0.1");
  EXPECT_EQ(plain.header("x-echo"), "abc");
  // A value that would split the head is not sent.
  const auto injected = client.get("/reflect?v=a%0D%0Aset-cookie:%20x=1");
  // The value decodes to a, CR, LF and "set-cookie: x=1". Just the x-echo header is dropped; the
  // request itself still succeeds.
  EXPECT_EQ(injected.status, 200);
  EXPECT_FALSE(injected.has_header("set-cookie"));
  EXPECT_FALSE(injected.has_header("x-echo"));
}

TEST(HttpServerTest, BindFailureIsReportedAndLogged) {
  TestServer first(routes::build_router(nullptr));
  // Capturing starts after the first server is up, so the lines checked below come from the second
  // start.
  test::LogCapture log;
  // io is not run in this test: the bind happens inside start_http_server, and its failure comes
  // back as the result.
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  bool ready = false;
  auto second = http::start_http_server(
      io, pool, std::make_shared<const http::Router>(routes::build_router(nullptr)),
      {.address = "127.0.0.1",
       .port = first.port(),
       .on_ready = [&](std::uint16_t) { ready = true; },
       .connection_loops = {}});
  ASSERT_FALSE(second);
  EXPECT_FALSE(ready);
  EXPECT_TRUE(log.contains("[Server] Starting Boost.Beast server on 127.0.0.1:" +
                           std::to_string(first.port())));
  EXPECT_TRUE(
      log.contains("[varnica_lib][ERROR] Boost.Beast server error: Address already in use"));
  EXPECT_FALSE(log.contains("[Server] Listening on"));
  pool.join();
}

TEST(HttpServerTest, ReadyCallbackGetsTheBoundPort) {
  test::LogCapture log;
  boost::asio::io_context io;
  boost::asio::thread_pool pool(1);
  // Port 0 lets the system choose. The callback has to run before start_http_server returns, since
  // the value is checked before io runs, and it names the port that was really bound.
  std::uint16_t ready_port = 0;
  auto server = http::start_http_server(
      io, pool, std::make_shared<const http::Router>(routes::build_router(nullptr)),
      {.address = "127.0.0.1",
       .port = 0,
       .on_ready = [&](std::uint16_t p) { ready_port = p; },
       .connection_loops = {}});
  ASSERT_TRUE(server);
  EXPECT_NE(ready_port, 0);
  EXPECT_EQ((*server)->port(), ready_port);
  EXPECT_TRUE(log.contains("[varnica_lib::server][INFO] [Server] Listening on 127.0.0.1:" +
                           std::to_string(ready_port)));
  (*server)->stop();
  // After the stop the listener's pending work can finish, so run returns by itself; without it,
  // run would keep waiting for connections.
  io.run();
  pool.join();
}

TEST(HttpServerTest, FileResponsesHonourRangesAndConditions) {
  test::TempDir dir;
  std::string content;
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  const auto file = dir.write("media.bin", content);
  http::Router router;
  router.get("/file", [file](const http::Request& r) -> AppResult<http::Response> {
    return VARNICA_TRY(http::file_response(r, file, "application/octet-stream"));
  });
  router.get("/missing", [&dir](const http::Request& r) -> AppResult<http::Response> {
    return VARNICA_TRY(http::file_response(r, dir / "nope", "text/plain"));
  });
  TestServer server(std::move(router));
  HttpClient client(server.port());

  const auto whole = client.get("/file");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("content-length"), "100000");

  struct Case {
    const char* range;
    int status;
    std::size_t first, count;
    const char* content_range;
  };
  // Ranges are inclusive: 10-19 is ten bytes. An open end runs to the last byte, "-5" means the
  // last five (from 100000 - 5 = 99995), and an end past the file is cut to 99999. A start equal
  // to the size is 416. Several ranges, or a unit other than bytes, are answered with the whole
  // file and 200.
  const Case cases[] = {
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/100000"},
      {"bytes=99990-", 206, 99990, 10, "bytes 99990-99999/100000"},
      {"bytes=-5", 206, 99995, 5, "bytes 99995-99999/100000"},
      {"bytes=5-200000", 206, 5, 99995, "bytes 5-99999/100000"},
      {"bytes=100000-", 416, 0, 0, "bytes */100000"},
      {"bytes=0-1,5-6", 200, 0, 100000, ""},
      {"items=0-1", 200, 0, 100000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto r = client.get("/file", {{"range", c.range}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 416 ? "" : content.substr(c.first, c.count));
    EXPECT_EQ(r.header("content-range"), c.content_range);
  }
  const auto head = client.head("/file");
  EXPECT_EQ(head.header("content-length"), "100000");
  EXPECT_EQ(head.body, "");

  // Sending back the server's own date gives 304; a date before the file's gives the whole file.
  const auto unchanged =
      client.get("/file", {{"if-modified-since", whole.header("last-modified")}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(client.get("/file", {{"if-modified-since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status,
            200);

  const auto missing = client.get("/missing");
  EXPECT_EQ(missing.status, 500);
  EXPECT_NE(missing.json()["detail"].get<std::string>().find("No such file"), std::string::npos);
}

// The date is written without the C library's time functions: checked against known dates,
// leap days and times before 1970 among them.
TEST(HttpServerTest, FileResponsesGiveTheModificationTimeAsAnHttpDate) {
  test::TempDir dir;
  const auto file = dir.write("dated.bin", "x");
  http::Router router;
  router.get("/file", [file](const http::Request& r) -> AppResult<http::Response> {
    return VARNICA_TRY(http::file_response(r, file, "application/octet-stream"));
  });
  TestServer server(std::move(router));
  HttpClient client(server.port());
  // Two of the rows by hand: -1 is the second before the epoch. -94608001 is 1095 days and one
  // second before it; 1967 to 1969 have 1096 days, since 1968 is a leap year, so the result is the
  // last second of 1 January 1967.
  const std::pair<std::time_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},  {1798761599, "Thu, 31 Dec 2026 23:59:59 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}, {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-94608001, "Sun, 01 Jan 1967 23:59:59 GMT"},
  };
  for (const auto& [when, text] : cases) {
    SCOPED_TRACE(text);
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The file's time changes between requests to one server, so a date remembered from an earlier
    // answer would fail here.
    EXPECT_EQ(client.get("/file").header("last-modified"), text);
  }
}

// Connections spread over single-threaded loops, files served inline on them (by sendfile
// behind their head; the largest streamed through the pool), many clients at once.
TEST(HttpServerTest, ConnectionLoopsServeInlineFilesToManyClients) {
  test::TempDir dir;
  // The period 251 is a prime, so bytes shifted by a power-of-two block do not look the same. Each
  // file has its own seed, which tells a mix-up of files apart from a correct answer.
  const auto bytes = [](std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
    return s;
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"small.webp", bytes(3000, 'a')},
      {"medium.webp", bytes(100000, 'b')},
      {"large.webp", bytes(3000000, 'c')}};
  for (const auto& [name, content] : files) dir.write(name, content);

  http::Router router;
  router.mount("/thumbnails", http::static_dir_service(dir.path()), http::kDefaultBodyLimit,
               http::MountRun::Inline);
  boost::asio::io_context listener;
  boost::asio::io_context loop_a;
  boost::asio::io_context loop_b;
  boost::asio::thread_pool pool(2);
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  for (auto* io : {&listener, &loop_a, &loop_b}) work.push_back(boost::asio::make_work_guard(*io));
  auto server = http::start_http_server(
      listener, pool, std::make_shared<const http::Router>(std::move(router)),
      {.address = "127.0.0.1", .port = 0, .on_ready = {}, .connection_loops = {&loop_a, &loop_b}});
  ASSERT_TRUE(server);
  std::vector<std::thread> threads;
  for (auto* io : {&listener, &loop_a, &loop_b}) threads.emplace_back([io] { io->run(); });

  // Atomic because the client threads share it; a round scores when its three answers are right.
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 24; ++c) {
    clients.emplace_back([&, c] {
      HttpClient client((*server)->port());
      for (int i = 0; i < 6; ++i) {
        // c + i steps through the three files, so a client asks for each of them twice in its six
        // rounds and neighbouring clients start on different ones.
        const auto& [name, content] = files[static_cast<std::size_t>(c + i) % files.size()];
        const auto whole = client.get("/thumbnails/" + name);
        const auto part = client.get("/thumbnails/" + name, {{"range", "bytes=2000-2099"}});
        const auto head = client.head("/thumbnails/" + name);
        if (whole.status == 200 && whole.body == content && part.status == 206 &&
            part.body == content.substr(2000, 100) && head.body.empty() &&
            head.header("content-length") == std::to_string(content.size()))
          ++good;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 24 * 6);

  (*server)->stop();
  // The guards held each run call open while its loop was idle. Releasing them after the stop lets
  // the loops run out of work, without which the joins below would not finish.
  work.clear();
  for (auto& t : threads) t.join();
  pool.join();
}

// The real server on an io_context thread of its own and a one-thread pool, for the tests
// that stop it themselves; joined when the object goes away.
class StoppableServer {
 public:
  // Members are built in the order they are declared, so io_, its guard and the pool exist before
  // the server that uses them.
  explicit StoppableServer(http::Router router)
      : work_(boost::asio::make_work_guard(io_)),
        pool_(1),
        server_(http::start_http_server(
            io_, pool_, std::make_shared<const http::Router>(std::move(router)),
            {.address = "127.0.0.1", .port = 0, .on_ready = {}, .connection_loops = {}})) {
    // No thread is started for a server that failed to bind, which is why the destructor checks
    // joinable.
    if (server_) runner_ = std::thread([this] { io_.run(); });
  }
  // Does not stop the server. A test calls stop first; otherwise the listener would keep io_ busy
  // and the join would not end.
  ~StoppableServer() {
    work_.reset();
    if (runner_.joinable()) runner_.join();
    pool_.join();
  }
  bool started() const { return server_.has_value(); }
  // port and stop dereference the result, so they need started to be true.
  std::uint16_t port() const { return (*server_)->port(); }
  void stop() { (*server_)->stop(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_;
  Result<std::unique_ptr<http::HttpServer>> server_;
  std::thread runner_;
};

// A stop while requests are being answered: the one whose handler answers within the stop's
// grace gets that answer, the one still stuck after it a 503 naming the stop; each connection
// ends after its answer and no new one is taken.
TEST(HttpServerTest, StopAnswersTheRequestsInFlightBeforeClosing) {
  // mu guards started and released. These locals are declared before the server because its
  // handlers refer to them.
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  bool released = false;
  const auto note_start = [&] {
    std::lock_guard lock(mu);
    ++started;
    changed.notify_all();
  };
  http::Router router;
  router.get("/slow", [&](const http::Request&) -> AppResult<http::Response> {
    note_start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the work, well inside the grace
    return http::text_response(200, "slow answer");
  });
  router.get("/stuck", [&](const http::Request&) -> AppResult<http::Response> {
    note_start();
    std::unique_lock lock(mu);
    // The predicate is checked before waiting, so a release that comes first is not missed.
    changed.wait(lock, [&] { return released; });
    return http::text_response(200, "too late");
  });
  StoppableServer server(std::move(router));
  ASSERT_TRUE(server.started());
  const std::uint16_t port = server.port();
  const auto ask = [port](std::string path) {
    return std::async(std::launch::async, [port, path] {
      HttpClient client(port);
      client.quiet_failures = true;
      return client.get(path);
    });
  };
  auto slow = ask("/slow");
  auto stuck = ask("/stuck");
  {
    std::unique_lock lock(mu);
    // The stop must find both handlers running: a request not yet taken would not count as in
    // flight.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return started == 2; }))
        << "the handlers never started";
  }

  // released is set just after stop returns. The 503 for /stuck therefore needs stop to last until
  // the grace has run out, while the 300 ms of /slow are short enough to finish within it.
  server.stop();
  {
    std::lock_guard lock(mu);
    // Lets the stuck handler return, so that its thread can end; its own text comes too late to be
    // sent.
    released = true;
  }
  changed.notify_all();
  const auto slow_answer = slow.get();
  EXPECT_EQ(slow_answer.status, 200);
  EXPECT_EQ(slow_answer.body, "slow answer");
  EXPECT_EQ(slow_answer.header("connection"), "close");
  const auto stuck_answer = stuck.get();
  EXPECT_EQ(stuck_answer.status, 503);
  EXPECT_EQ(stuck_answer.json()["detail"], "The program is stopping");
  HttpClient late(port);
  late.quiet_failures = true;
  EXPECT_EQ(late.get("/slow").status, 0) << "a connection was taken after the stop";
}

// The content type comes from the name's extension read as std::filesystem reads it.
TEST(HttpServerTest, FileExtensionsAreReadAsFilesystemPathsReadThem) {
  // The standard library itself is the reference. Cases of note: a lone leading dot starts a
  // hidden name, not an extension (.hidden gives none, .a.b gives .b), a closing dot gives ".",
  // and a dot in a directory, as in /t.x/y, does not count.
  for (const char* name : {"a.webp", "/t/0000000000000001.webp", "/t/x.WEBP", "/t/.hidden",
                           "/t/..x", "/t/.a.b", "/t/dir.d/", "/t/dir.d/name", "/t/.", "/t/..", ".",
                           "..", "", "noext", "/t/a.", "a.b.c", "/t.x/y", "/a/b.tar.gz"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(http::file_extension(name), std::filesystem::path(name).extension().native());
  }
  EXPECT_EQ(http::content_type_for_name("/t/x.WEBP"), "image/webp");
  EXPECT_EQ(http::content_type_for_name("/t/.webp"), "application/octet-stream");
}

// A socket connected to the loopback port, with a receive limit so no wait in the test hangs.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL makes a write to a closed connection fail instead of ending the test program by
    // SIGPIPE. A short write counts as failure too.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until `count` answers' heads ("\r\n\r\n") have come, the peer closes, or 10 s pass.
  std::string read_answers(int count) {
    std::string got;
    char buf[4096];
    while (count_heads(got) < count) {
      // The 10 s count for each recv, not for the whole call. An interim "100 Continue" has a head
      // as well and is counted.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Waits for the server to end the connection; how long that took, or nullopt when it is
  // still open after 10 s.
  std::optional<std::chrono::steady_clock::duration> time_until_closed() {
    const auto start = std::chrono::steady_clock::now();
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A reset counts as closed just like an orderly end. EAGAIN means the receive limit has
      // passed, which gives nullopt; EINTR tries again. Bytes still arriving are thrown away.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return std::chrono::steady_clock::now() - start;
      if (n < 0 && errno != EINTR) return std::nullopt;
    }
  }

 private:
  static int count_heads(const std::string& s) {
    int n = 0;
    for (std::size_t at = s.find("\r\n\r\n"); at != std::string::npos;
         at = s.find("\r\n\r\n", at + 4))
      ++n;
    return n;
  }
  int fd_;
  bool connected_ = false;
};

// The I/O time limit: an idle keep-alive connection and a client that sends its request too
// slowly (even byte by byte, each in time) are dropped once the limit has passed since the
// reading began; a handler slower than the limit still answers, and a connection kept busy
// with requests lives on past it.
TEST(HttpServerTest, IoTimeoutDropsIdleAndSlowClientsOnly) {
  using namespace std::chrono_literals;
  static constexpr auto kLimit = 400ms;
  http::Router router;
  router.get("/quick", [](const http::Request&) -> AppResult<http::Response> {
    return http::text_response(200, "quick");
  });
  router.get("/slow", [](const http::Request&) -> AppResult<http::Response> {
    std::this_thread::sleep_for(3 * kLimit);
    return http::text_response(200, "slow");
  });
  boost::asio::io_context listener;
  boost::asio::io_context loop;
  boost::asio::thread_pool pool(2);
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  for (auto* io : {&listener, &loop}) work.push_back(boost::asio::make_work_guard(*io));
  http::ServerConfig config{
      .address = "127.0.0.1", .port = 0, .on_ready = {}, .connection_loops = {&loop}};
  config.io_timeout = kLimit;
  auto server = http::start_http_server(
      listener, pool, std::make_shared<const http::Router>(std::move(router)), std::move(config));
  ASSERT_TRUE(server);
  std::vector<std::thread> threads;
  for (auto* io : {&listener, &loop}) threads.emplace_back([io] { io->run(); });
  const std::uint16_t port = (*server)->port();
  // Dropped once the limit has passed, not before (and not only at the default minute:
  // time_until_closed gives up after 10 s).
  const auto expect_dropped_at_the_limit = [](RawConnection& c) {
    const auto closed = c.time_until_closed();
    ASSERT_TRUE(closed) << "an idle connection stayed open";
    // The measurement starts in the client, a little after the server began to wait, so it may
    // come out under 400 ms; 300 ms is accepted.
    EXPECT_GE(*closed, kLimit - 100ms);
  };

  {
    SCOPED_TRACE("idle after an answer");
    RawConnection c(port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("GET /quick HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(c.read_answers(1).starts_with("HTTP/1.1 200"));
    expect_dropped_at_the_limit(c);
  }
  {
    SCOPED_TRACE("idle from the start");
    RawConnection c(port);
    ASSERT_TRUE(c.connected());
    expect_dropped_at_the_limit(c);
  }
  {
    SCOPED_TRACE("a head sent byte by byte, each byte in time");
    RawConnection c(port);
    ASSERT_TRUE(c.connected());
    // The head has more than 60 bytes and goes out at one per 50 ms, which would take over 3 s
    // against a limit of 400 ms. The pauses are well below the limit, so it takes a clock that
    // runs from the start of reading to cut this client off.
    const std::string head =
        "GET /quick HTTP/1.1\r\nHost: localhost\r\nX-Padding: aaaaaaaaaaaaaaaa\r\n\r\n";
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (char ch : head) {
      if (!c.send(std::string_view(&ch, 1))) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(kLimit / 8);
      if (std::chrono::steady_clock::now() - start > 4 * kLimit) break;
    }
    const std::string answer = c.read_answers(1);
    EXPECT_FALSE(answer.starts_with("HTTP/1.1 200")) << "the slow head was answered";
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit + 20s);
    // A send can still succeed after the server has closed, so either a failed send or an observed
    // close counts as dropped.
    EXPECT_TRUE(cut || c.time_until_closed()) << "the slow client was never dropped";
  }
  {
    SCOPED_TRACE("a handler slower than the limit, then requests kept coming");
    RawConnection c(port);
    ASSERT_TRUE(c.connected());
    // The handler takes 1200 ms, three times the limit, and is still answered: its own time is not
    // charged to the client.
    ASSERT_TRUE(c.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string slow = c.read_answers(1);
    EXPECT_TRUE(slow.starts_with("HTTP/1.1 200")) << slow;
    EXPECT_NE(slow.find("slow"), std::string::npos);
    const auto start = std::chrono::steady_clock::now();
    bool dropped = false;
    // Requests follow at pauses of 100 ms for 1200 ms. The connection outlives the limit three
    // times over, since the wait starts anew with each request.
    while (!dropped && std::chrono::steady_clock::now() - start < 3 * kLimit) {
      dropped = !c.send("GET /quick HTTP/1.1\r\nHost: localhost\r\n\r\n") ||
                !c.read_answers(1).starts_with("HTTP/1.1 200");
      std::this_thread::sleep_for(kLimit / 4);
    }
    EXPECT_FALSE(dropped) << "a busy connection was dropped";
  }

  (*server)->stop();
  work.clear();
  for (auto& t : threads) t.join();
  pool.join();
}

// What a streamed route's handler read: its bytes, its largest piece and how the body ended.
AppResult<http::Response> count_body(const http::Request& r) {
  std::size_t bytes = 0;
  std::size_t largest = 0;
  for (;;) {
    auto piece = r.body_reader->read();
    if (piece.status != http::BodyReader::Status::Data) {
      // Indexed by the numeric value of Status, so the order has to follow the enumeration. The
      // "data" entry is not reached here, as pieces with data stay in the loop.
      static constexpr const char* kEnds[] = {"data", "end", "too large", "failed"};
      return http::json_response(
          {{"bytes", bytes}, {"end", kEnds[static_cast<int>(piece.status)]}, {"largest", largest}});
    }
    bytes += piece.bytes.size();
    largest = std::max(largest, piece.bytes.size());
  }
}

// A streamed route's body reaches its handler in pieces as it arrives, past the 2 MiB other
// routes take and up to the route's own limit, declared or counted; a connection whose body
// was read to its end serves the next request, one whose handler left some unread ends after
// the answer.
TEST(HttpServerTest, StreamedBodiesArriveInPiecesUpToTheRouteLimit) {
  constexpr std::size_t kLimit = 3 * 1024 * 1024;
  http::Router router;
  router.streamed(http::Method::Post, "/count", count_body, [] { return kLimit; });
  router.streamed(
      http::Method::Post, "/ignore",
      [](const http::Request&) -> AppResult<http::Response> {
        return http::text_response(200, "ignored");
      },
      [] { return kLimit; });
  TestServer server(std::move(router));
  HttpClient client(server.port());

  const std::string full(kLimit, 'a');
  const auto fits = client.post("/count", full, "application/octet-stream").json();
  EXPECT_EQ(fits["bytes"], kLimit);
  EXPECT_EQ(fits["end"], "end");
  EXPECT_LT(fits["largest"].get<std::size_t>(), kLimit) << "the body came whole";
  // One byte over, and the declared length gives it away. The handler still runs and is told "too
  // large" at its first read; the unread body is why the connection closes.
  const auto declared = client.post("/count", full + "b", "application/octet-stream");
  EXPECT_EQ(declared.json()["bytes"], 0) << "refused before any of it is read";
  EXPECT_EQ(declared.json()["end"], "too large");
  EXPECT_EQ(declared.header("connection"), "close");
  std::ostringstream chunked;
  // The chunk is 300001 in hex, again one byte over, but with no length declared for the body. The
  // excess shows while the body is counted, so how many bytes the handler got first is left
  // unchecked.
  chunked << "POST /count HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
          << std::hex << full.size() + 1 << "\r\n"
          << full << "b\r\n0\r\n\r\n";
  const std::string counted = client.raw(chunked.str());
  EXPECT_NE(counted.find(R"("end":"too large")"), std::string::npos) << counted.substr(0, 300);

  // The handler returns without touching the reader. Unread body bytes could otherwise be taken
  // for the next request, so the connection ends.
  const auto ignored = client.post("/ignore", full, "application/octet-stream");
  EXPECT_EQ(ignored.body, "ignored");
  EXPECT_EQ(ignored.header("connection"), "close");

  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  // Both requests go out in one write: the first body is abc by length, the second is de in one
  // chunk. Three heads come back: the first 200, the 100 Continue and the second 200.
  const std::string two =
      "POST /count HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabc"
      "POST /count HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\ntransfer-encoding: "
      "chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n";
  ASSERT_TRUE(c.send(two));
  const std::string answers = c.read_answers(3);
  EXPECT_NE(answers.find(R"({"bytes":3,"end":"end","largest":3})"), std::string::npos) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"), std::string::npos)
      << answers;
}

// A handler waiting for more of a body that its client stopped sending is let go when the
// server stops: the server's stop does not wait for it for ever.
TEST(HttpServerTest, StopLetsGoAHandlerWaitingForItsBody) {
  // Declared before the server so that they outlive the handler that sets them. A promise takes a
  // value once, so the route serves a single request.
  std::promise<std::string> ended;
  std::promise<void> started;
  http::Router router;
  router.streamed(
      http::Method::Post, "/wait",
      [&](const http::Request& r) -> AppResult<http::Response> {
        started.set_value();
        for (;;) {
          auto piece = r.body_reader->read();
          if (piece.status != http::BodyReader::Status::Data) {
            ended.set_value(piece.status == http::BodyReader::Status::Failed ? "failed" : "other");
            return http::text_response(200, "done");
          }
        }
      },
      [] { return 1000; });
  StoppableServer server(std::move(router));
  ASSERT_TRUE(server.started());
  RawConnection c(server.port());
  ASSERT_TRUE(c.connected());
  // 100 bytes are declared and 10 sent, so the handler ends up waiting for the other 90.
  ASSERT_TRUE(c.send("POST /wait HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\n0123456789"));
  ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // The stop has to reach the handler as Failed, not as an ordinary end, so that a cut body is not
  // mistaken for a whole one.
  server.stop();
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(end.get(), "failed");
}

}  // namespace
}  // namespace varnica
