/*
 * Speaks HTTP/1.1 to a server by driving asynchronous Asio calls from the calling thread until
 * each one finishes, so tests see plain blocking calls. A Connection owns the socket, its
 * io_context and the read buffer: connect comes first, then send, then reads that share the one
 * buffer, as it may hold bytes beyond the last parse. HttpClient opens a new Connection for each
 * request and reads the whole answer, while open_stream stops after the head and hands connection
 * and parser to an EventStream. That stream collects body bytes in its parser and cuts blocks from
 * them.
 */
#include "support/http_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace varnica::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Longer than the longest wait a route makes on purpose (a transcode's play waits up to 30 s
// for its first segment, which a loaded machine can need), so only a hung server fails here.
constexpr auto kTimeout = std::chrono::seconds(60);

// Ignores case, as HTTP field names require. The casts matter: std::tolower is undefined for a
// negative char, which a byte from 0x80 up can be.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A field present with an empty value also gives ""; has_header tells it apart from a missing one.
std::string find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

// Runs the io_context until `done` is set or the time is up; on time-out the stream's
// operations are cancelled and false is returned.
bool run_until(asio::io_context& io, beast::tcp_stream& stream, const bool& done,
               std::chrono::milliseconds timeout) {
  // An earlier operation leaves the io_context stopped once its work is done; without the restart
  // the run calls below would return at once.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    // Runs one handler at a time, as a composed read or write may need several before the last one
    // sets `done`. Zero handlers on a stopped context means no work is left, so looping on would
    // only spin until the deadline.
    if (io.run_one_until(deadline) == 0 && io.stopped()) break;
  }
  if (!done) {
    // The pending operation still refers to the caller's locals (`done`, the error code, the
    // buffer). Cancelling it and running the context dry lets its handler run while they exist;
    // otherwise a later run could write to dead variables.
    stream.socket().cancel();
    io.restart();
    io.run();
  }
  return done;
}

// Members are destroyed in reverse order, so `io` must stay ahead of the stream built on it.
struct Connection {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  bool quiet = false;  // a failure gives an empty answer without failing the test

  bool connect(const std::string& host, std::uint16_t port) {
    beast::error_code ec;
    // Needs a numeric address: make_address looks up no names and throws on "localhost".
    stream.socket().connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
    if (ec && !quiet) ADD_FAILURE() << "connect failed: " << ec.message();
    return !ec;
  }

  bool send(const std::string& method, const std::string& target, const std::string& body,
            const HeaderList& headers) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(bhttp::field::host, "127.0.0.1");
    for (const auto& [k, v] : headers) {
      // A test may name the server by another Host (as a rebound page would).
      if (beast::iequals(k, "host")) {
        req.set(bhttp::field::host, v);
      } else {
        // insert keeps repeated names as separate fields, where set would leave only the last.
        req.insert(k, v);
      }
    }
    // An empty POST or PUT comes through here too, to state a Content-Length of 0. The length is
    // computed from the body, so the body must be assigned first.
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
      req.body() = body;
      req.prepare_payload();
    }
    bool done = false;
    beast::error_code result;
    bhttp::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    if (!run_until(io, stream, done, kTimeout) || result) {
      if (!quiet) ADD_FAILURE() << "sending the request failed: " << result.message();
      return false;
    }
    return true;
  }
};

// Copies the text, since Beast's views point into the parser's storage. A field sent twice gives
// two pairs.
HeaderList header_list(const bhttp::fields& fields) {
  HeaderList list;
  for (const auto& f : fields)
    list.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return list;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

bool HttpResponse::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return true;
  }
  return false;
}

nlohmann::json HttpResponse::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << "body is not JSON: " << body;
    return nullptr;
  }
}

// Kept on the heap because an io_context cannot be moved, while the EventStream that owns it can.
struct EventStream::Impl {
  Connection conn;
  bhttp::response_parser<bhttp::string_body> parser;
  std::size_t consumed = 0;  // bytes of the body already handed out
  bool finished = false;

  // The parser's own string, which grows with the reads. Growth may move its bytes, so `consumed`
  // is an offset, not an iterator.
  std::string& body() { return parser.get().body(); }

  // Reads more of the body; false when the body ended, the connection failed or time ran out.
  bool read_more(std::chrono::milliseconds timeout) {
    if (finished) return false;
    bool done = false;
    beast::error_code result;
    bhttp::async_read_some(conn.stream, conn.buffer, parser,
                           [&](beast::error_code ec, std::size_t) {
                             result = ec;
                             done = true;
                           });
    if (!run_until(conn.io, conn.stream, done, timeout)) return false;
    // The read that completes the body sets `finished` yet returns true, because it may have
    // brought the last block; the next call returns false.
    if (result || parser.is_done()) finished = true;
    return !result;
  }
};

EventStream::EventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
EventStream::~EventStream() = default;
EventStream::EventStream(EventStream&&) noexcept = default;

int EventStream::status() const {
  return static_cast<int>(impl_->parser.get().result_int());
}

HeaderList EventStream::headers() const {
  return header_list(impl_->parser.get().base());
}

std::string EventStream::header(std::string_view name) const {
  return find_header(header_list(impl_->parser.get().base()), name);
}

// Searches what has arrived before reading more, so two blocks from one read come out of two
// calls, even after the body ended. For "data: a\n\ndata: b\n\n" with `consumed` at 0, the empty
// line is found at 7, 9 bytes are returned and `consumed` becomes 9, where the next search starts.
std::string EventStream::next_block(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string& body = impl_->body();
    const std::size_t end = body.find("\n\n", impl_->consumed);
    if (end != std::string::npos) {
      std::string block = body.substr(impl_->consumed, end + 2 - impl_->consumed);
      impl_->consumed = end + 2;
      return block;
    }
    // The timeout covers the whole call: each read gets only the time left, so a slow trickle
    // cannot stretch it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !impl_->read_more(left)) return {};
  }
}

// Body bytes that arrive during the wait stay in the parser, and next_block can still return them.
bool EventStream::ends(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->finished) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!impl_->read_more(left) && !impl_->finished) return false;
  }
  return true;
}

HttpClient::HttpClient(std::uint16_t port, std::string host)
    : host_(std::move(host)), port_(port) {}

// A failure at any step returns the default answer with status 0; the fields are filled only once
// the whole answer has been read.
HttpResponse HttpClient::request(const std::string& method, const std::string& target,
                                 const std::string& body, const HeaderList& headers) {
  HttpResponse out;
  Connection conn;
  conn.quiet = quiet_failures;
  if (!conn.connect(host_, port_) || !conn.send(method, target, body, headers)) return out;
  bhttp::response_parser<bhttp::string_body> parser;
  // Beast caps the body size by default, which would turn a large download into a read error.
  parser.body_limit(boost::none);
  // An answer to HEAD may state a Content-Length without sending a body; unless told to skip it,
  // the parser would wait for those bytes.
  parser.skip(method == "HEAD");
  bool done = false;
  beast::error_code result;
  bhttp::async_read(conn.stream, conn.buffer, parser, [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!run_until(conn.io, conn.stream, done, kTimeout) || result) {
    if (!quiet_failures)
      ADD_FAILURE() << method << " " << target
                    << ": reading the answer failed: " << result.message();
    return out;
  }
  out.status = static_cast<int>(parser.get().result_int());
  out.headers = header_list(parser.get().base());
  out.body = std::move(parser.get().body());
  return out;
}

HttpResponse HttpClient::get(const std::string& target, const HeaderList& headers) {
  return request("GET", target, "", headers);
}

HttpResponse HttpClient::head(const std::string& target, const HeaderList& headers) {
  return request("HEAD", target, "", headers);
}

HttpResponse HttpClient::post(const std::string& target, const std::string& body,
                              const std::string& content_type, const HeaderList& headers) {
  HeaderList all = headers;
  // An empty `content_type` sends no Content-Type field at all.
  if (!content_type.empty()) all.emplace_back("content-type", content_type);
  return request("POST", target, body, all);
}

HttpResponse HttpClient::patch(const std::string& target, const std::string& body,
                               const std::string& content_type, const HeaderList& headers) {
  HeaderList all = headers;
  if (!content_type.empty()) all.emplace_back("content-type", content_type);
  return request("PATCH", target, body, all);
}

HttpResponse HttpClient::del(const std::string& target, const HeaderList& headers) {
  return request("DELETE", target, "", headers);
}

// Bypasses the request builder, so malformed or partial HTTP reaches the server unchanged.
std::string HttpClient::raw(const std::string& bytes) {
  Connection conn;
  if (!conn.connect(host_, port_)) return {};
  beast::error_code ec;
  asio::write(conn.stream.socket(), asio::buffer(bytes), ec);
  if (ec) {
    ADD_FAILURE() << "sending raw bytes failed: " << ec.message();
    return {};
  }
  std::string answer;
  for (;;) {
    char buf[4096];
    bool done = false;
    std::size_t got = 0;
    beast::error_code result;
    conn.stream.socket().async_read_some(asio::buffer(buf),
                                         [&](beast::error_code e, std::size_t n) {
                                           result = e;
                                           got = n;
                                           done = true;
                                         });
    if (!run_until(conn.io, conn.stream, done, kTimeout)) {
      ADD_FAILURE() << "the server did not close the connection";
      break;
    }
    // Appended before the error is looked at: the close arrives as an error with 0 bytes, which
    // adds nothing and ends the loop.
    answer.append(buf, got);
    if (result) break;
  }
  return answer;
}

EventStream HttpClient::open_stream(const std::string& target, const HeaderList& headers) {
  auto impl = std::make_unique<EventStream::Impl>();
  impl->parser.body_limit(boost::none);
  if (impl->conn.connect(host_, port_) && impl->conn.send("GET", target, "", headers)) {
    bool done = false;
    beast::error_code result;
    // Stops at the end of the head; body bytes that came along with it stay in conn.buffer for the
    // first read_more.
    bhttp::async_read_header(impl->conn.stream, impl->conn.buffer, impl->parser,
                             [&](beast::error_code ec, std::size_t) {
                               result = ec;
                               done = true;
                             });
    if (!run_until(impl->conn.io, impl->conn.stream, done, kTimeout) || result) {
      ADD_FAILURE() << "GET " << target << ": no answer head: " << result.message();
      impl->finished = true;
    }
  } else {
    // A failed start still gives a stream, but a finished one, on which next_block returns ""
    // without waiting.
    impl->finished = true;
  }
  return EventStream(std::move(impl));
}

}  // namespace varnica::test
