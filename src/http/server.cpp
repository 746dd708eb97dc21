#include "http/server.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "http/handler_pool.hpp"
#include "http/pulled_body.hpp"
#include "http/stream_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace varnica::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kServerTarget = "varnica_lib::server";
constexpr std::string_view kFramework = "Boost.Beast";
constexpr int kBacklog = 128;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What is read and dropped of an oversized body after its refusal, at most.
constexpr std::size_t kDrainBytes = 16 * 1024 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);
// The most a streamed body's handler is handed at once.
constexpr std::size_t kPieceBytes = 256 * 1024;
// After a failed accept that is not about one peer (no file descriptors, no memory) the loop
// pauses before trying again, so it does not spin.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A stop lets the requests being answered finish this long, then answers the rest 503; the
// writes of those answers get kStopWriteSlack more before every connection is cut. Both fit
// the program's 5 s stop.
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kStopWriteSlack = std::chrono::seconds(1);
constexpr std::string_view kStoppingText = "The program is stopping";

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Route handlers may block on databases and files, so as many may run at once as the
// runtime's blocking pool has threads by default.
constexpr std::size_t kHandlerThreads = kDefaultBlockingThreads;

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A field that would break the head of the answer (a name that is not a token, a value with a
// line break or NUL) is not sent: a value taken from the request must not inject fields.
bool is_sendable(const Headers::Field& f) {
  if (f.first.empty()) return false;
  for (char c : f.first) {
    if (!is_token_char(c)) return false;
  }
  return f.second.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

template <class Message>
void copy_head(const Response& from, Message& to, unsigned version, bool keep_alive) {
  to.version(version);
  to.result(from.status);
  for (const auto& field : from.headers) {
    if (is_sendable(field)) {
      to.insert(field.first, field.second);
    } else {
      log_warn(kServerTarget,
               "[Server] Dropped a response header that is not valid: " + field.first);
    }
  }
  to.keep_alive(keep_alive);
}

// Writes into `out` the head that copy_head and content_length(length) give a Beast response
// and its serializer writes, byte for byte, without building the message: the status line,
// the sendable fields in their order (the others dropped with the same warning), then
// "Connection" when keep-alive asks for it, "Content-Length" when a length is given, and the
// blank line. Returns false, with `out` left to the caller, for what Beast would merge or
// refuse (a "connection" or "content-length" field of the answer, a status above 999, a field
// too long for Beast): the caller then lets Beast build that head.
bool write_head(const Response& from, unsigned version, bool keep_alive,
                std::optional<std::uint64_t> length, std::string& out) {
  if (from.status > 999) return false;
  for (const auto& [name, value] : from.headers) {
    if (iequals(name, "connection") || iequals(name, "content-length")) return false;
    if (name.size() + 2 > 0xFFFF || value.size() + 2 > 0xFFFF) return false;
  }
  const unsigned code = from.status;
  out.assign("HTTP/");
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + (code / 10) % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& field : from.headers) {
    if (!is_sendable(field)) {
      log_warn(kServerTarget,
               "[Server] Dropped a response header that is not valid: " + field.first);
      continue;
    }
    out += field.first;
    out += ": ";
    out += trim_blanks(field.second);
    out += "\r\n";
  }
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (length) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *length).ptr;
    out += "Content-Length: ";
    out.append(digits, end);
    out += "\r\n";
  }
  out += "\r\n";
  return true;
}

// What one non-blocking write's result means: go on (bytes went out, or a signal cut it short),
// wait until the socket takes more, or give up on the connection.
enum class WriteOutcome { Again, Full, Failed };
WriteOutcome judge_write(ssize_t n) {
  if (n > 0 || (n < 0 && errno == EINTR)) return WriteOutcome::Again;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WriteOutcome::Full;
  return WriteOutcome::Failed;
}

bool without_body(std::uint16_t status) {
  return status < 200 || status == 204 || status == 304;
}

bool is_parse_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Awaits the next piece of a streaming body; the result comes back on the session's strand.
template <class Token>
auto async_next_chunk(StreamBody& body, Token&& token) {
  return asio::async_initiate<Token, void(StreamChunk)>(
      [&body](auto handler) {
        using H = decltype(handler);
        auto shared = std::make_shared<H>(std::move(handler));
        body.read([shared](StreamChunk chunk) {
          auto ex = asio::get_associated_executor(*shared);
          asio::post(ex, [shared, chunk = std::move(chunk)]() mutable {
            std::move (*shared)(std::move(chunk));
          });
        });
      },
      token);
}

}  // namespace

class Session;

struct HttpServer::Impl {
  Impl(asio::io_context& io, asio::thread_pool& pool, std::shared_ptr<const Router> router,
       Clock::duration io_timeout)
      : io(io),
        pool(pool),
        router(std::move(router)),
        io_timeout(io_timeout),
        acceptor(asio::make_strand(io)),
        handlers(kHandlerThreads) {}

  asio::io_context& io;
  asio::thread_pool& pool;
  std::shared_ptr<const Router> router;
  const Clock::duration io_timeout;
  std::vector<asio::io_context*> connection_loops;
  tcp::acceptor acceptor;
  HandlerPool handlers;
  std::uint16_t port = 0;

  std::mutex mu;
  bool stopped = false;
  std::vector<std::weak_ptr<Session>> sessions;
  int answering = 0;  // requests read and not yet answered, under `mu`
  std::condition_variable all_answered;

  void begin_answer() {
    std::lock_guard lock(mu);
    ++answering;
  }
  void end_answer() {
    std::lock_guard lock(mu);
    if (--answering == 0) all_answered.notify_all();
  }

  // False once the server is stopped: checked under the same lock as the stop takes its list,
  // so no session escapes both.
  bool track(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    sessions.push_back(s);
    return true;
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HttpServer::Impl> server)
      : socket_(std::move(socket)),
        server_(std::move(server)),
        watchdog_(socket_.get_executor()),
        answer_wait_(socket_.get_executor()) {
    beast::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) {
      peer_ip_ = peer.address().to_string();
      peer_port_ = peer.port();
    }
  }

  // The session is a parameter, so the coroutine frame owns it from the moment it is made:
  // the accepting loop drops its own reference before the connection's first step runs.
  static asio::awaitable<void> run(std::shared_ptr<Session> self) {
    self->watch_deadline();
    try {
      while (co_await self->serve_one()) {
      }
    } catch (const std::exception& e) {
      log_error(kServerTarget, std::string("[Server] Connection failed: ") + e.what());
    }
    beast::error_code ec;
    self->socket_.shutdown(tcp::socket::shutdown_send, ec);
    self->close_socket();
    self->finished_ = true;
    self->watchdog_.cancel();
  }

  // Ends the connection from any thread: closes the socket and stops a streaming answer.
  void close() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->close_socket();
      if (self->streaming_) self->streaming_->cancel();
    });
  }

  // The server stops, from any thread: a connection answering a request ends after that
  // answer, which waits for its handler until `deadline` and is 503 after it; any other
  // connection ends now.
  void stop_after_answer(std::chrono::steady_clock::time_point deadline) {
    asio::post(socket_.get_executor(), [self = shared_from_this(), deadline] {
      self->stopping_ = true;
      self->stop_deadline_ = deadline;
      if (self->answering_) {
        self->answer_wait_.expires_at(deadline);  // a wait under way starts again with it
        return;
      }
      self->close_socket();
      if (self->streaming_) self->streaming_->cancel();
    });
  }

 private:
  // Counts one request from the end of its reading to its answer, for the server's stop.
  class Answering {
   public:
    explicit Answering(Session& s) : s_(s) {
      s_.answering_ = true;
      s_.server_->begin_answer();
    }
    ~Answering() { done(); }
    Answering(const Answering&) = delete;
    Answering& operator=(const Answering&) = delete;
    void done() {
      if (!s_.answering_) return;
      s_.answering_ = false;
      s_.server_->end_answer();
    }

   private:
    Session& s_;
  };

  void close_socket() {
    beast::error_code ec;
    socket_.close(ec);
  }

  // The body of a streamed route, read as its handler takes it: the head's parser moved over
  // to a buffer body, and the handler's side. A declared length over the limit is refused
  // before anything of it is read.
  struct StreamedBody {
    StreamedBody(bhttp::request_parser<bhttp::string_body>&& head_parser, std::uint64_t limit,
                 std::weak_ptr<Session> session, asio::any_io_executor ex)
        : limit(limit), reader(std::make_shared<PulledBody>([session, ex] {
            if (session.expired()) return false;
            asio::post(ex, [session] {
              if (auto s = session.lock()) s->answer_wait_.cancel();
            });
            return true;
          })) {
      if (head_parser.content_length() && *head_parser.content_length() > limit) {
        reader->finish(BodyReader::Status::TooLarge);
      } else if (head_parser.is_done()) {
        reader->deliver({}, true);
      } else {
        parser.emplace(std::move(head_parser));
        parser->body_limit(boost::none);  // counted here, against `limit`
      }
    }
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
    std::uint64_t limit;
    std::uint64_t received = 0;
    std::shared_ptr<PulledBody> reader;
  };

  // Reads the next piece of a streamed body (up to kPieceBytes, within the I/O time limit)
  // and hands it over; TooLarge once more than the limit has come, Failed when the read fails.
  asio::awaitable<void> pull_piece(StreamedBody& body) {
    if (!body.parser) co_return;
    std::string piece(kPieceBytes, '\0');
    auto& target = body.parser->get().body();
    target.data = piece.data();
    target.size = piece.size();
    arm(server_->io_timeout);
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, *body.parser, kTuple);
    disarm();
    if (ec && ec != bhttp::error::need_buffer) {
      body.reader->finish(BodyReader::Status::Failed);
      co_return;
    }
    piece.resize(piece.size() - target.size);
    body.received += piece.size();
    if (body.received > body.limit) {
      body.reader->finish(BodyReader::Status::TooLarge);
      co_return;
    }
    body.reader->deliver(std::move(piece), body.parser->is_done());
  }

  asio::awaitable<bool> write_continue(unsigned version) {
    bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
    auto [ec, n] = co_await bhttp::async_write(socket_, go_on, kTuple);
    co_return !ec;
  }

  // The connection's time limits. One timer per connection, the watchdog, guards a deadline
  // that the reads and writes move by plain assignment: it wakes at the latest deadline it
  // knows of (never later than the current one), and when that has since moved on, sleeps on
  // until the new one; when the deadline has come, it closes the socket, which ends whatever
  // read or write is waiting with an error. A request served in one go thus costs no timer
  // calls; the watchdog wakes about once per time-out while the connection lives.

  // The socket's reads and writes from now on must be done within `limit` of now.
  void arm(Clock::duration limit) {
    deadline_ = Clock::now() + limit;
    // Only a shorter limit than the watchdog's wake-up (or a wake-up parked while nothing
    // was limited) needs the timer moved; its cancelled wait sets it again.
    if (deadline_ < watchdog_at_) {
      watchdog_at_ = deadline_;
      watchdog_.expires_at(deadline_);
    }
  }
  // No limit until the next arm (a handler at work, a connection about to close).
  void disarm() { deadline_ = Clock::time_point::max(); }

  // The wait holds the session weakly: a session whose coroutine is dropped unfinished (its
  // streaming answer cancelled under it) still goes away, and its timer with it.
  void watch_deadline() {
    watchdog_.expires_at(watchdog_at_);
    watchdog_.async_wait([weak = weak_from_this()](const beast::error_code&) {
      const auto self = weak.lock();
      if (!self || self->finished_) return;
      if (Clock::now() >= self->deadline_) {
        // Stops the reads and writes under way; the session's loop ends on their errors.
        self->close_socket();
        return;
      }
      self->watchdog_at_ = self->deadline_;
      self->watch_deadline();
    });
  }

  // Reads one request, answers it; true when the connection stays open for another.
  asio::awaitable<bool> serve_one() {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The route's own limit is applied once the head says which route answers.
    parser.body_limit(boost::none);
    arm(server_->io_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, parser, kTuple);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_plain(text_response(431, "Request header fields too large"), 11);
      } else if (is_parse_error(ec)) {
        co_await write_plain(text_response(400, "Bad request: " + ec.message()), 11);
      }
      co_return false;
    }
    const auto& head = parser.get();
    const unsigned version = head.version();

    Request request;
    request.method_text = std::string(head.method_string());
    request.method = parse_method(request.method_text);
    if (std::string bad = request.set_target(head.target()); !bad.empty()) {
      co_await write_plain(text_response(400, "Invalid URL: " + bad), version);
      co_return false;
    }
    for (const auto& field : head) {
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request.peer_ip = peer_ip_;
    request.peer_port = peer_port_;

    const Dispatch dispatch = server_->router->dispatch(request.method, request.path);
    const std::uint64_t limit = dispatch.body_limit;
    const bool wants_keep_alive = head.keep_alive();
    const bool go_ahead = iequals(request.headers.get("expect"), "100-continue");
    std::optional<StreamedBody> streamed;
    if (dispatch.streams_body) {
      streamed.emplace(std::move(parser), limit, weak_from_this(), socket_.get_executor());
      request.body_reader = streamed->reader;
      if (go_ahead && streamed->parser) {
        if (!co_await write_continue(version)) co_return false;
      }
    } else if (parser.content_length() && *parser.content_length() > limit) {
      request.body_too_large = true;
    } else if (!parser.is_done()) {
      parser.body_limit(limit);
      if (go_ahead && !co_await write_continue(version)) co_return false;
      auto [bec, bn] = co_await bhttp::async_read(socket_, buffer_, parser, kTuple);
      if (bec == bhttp::error::body_limit) {
        request.body_too_large = true;
      } else if (bec) {
        co_return false;
      }
    }
    const bool head_only = request.method == Method::Head;
    if (!request.body_too_large && !streamed) request.body = std::move(parser.get().body());
    disarm();
    const bool body_too_large = request.body_too_large;
    // A request read while the server stops still gets its answer; the connection then ends.
    Answering answering(*this);

    // An if, not a conditional expression: g++ 12 mishandles co_await inside ?: .
    Response response;
    StreamedBody* const streamed_body = streamed ? &*streamed : nullptr;
    if (dispatch.runs_inline) {
      response = server_->router->handle(std::move(request));
    } else {
      response = co_await answer(std::move(request), streamed_body);
    }
    // After an oversized body, or one the handler did not read to its end, the rest of it is
    // still on the wire, so the connection ends.
    const bool refused_body = body_too_large || (streamed && !streamed->reader->complete());
    const bool keep_alive = wants_keep_alive && !refused_body;
    if (response.stream || response.file) {
      // Streams and files can last long: not begun once the server stops.
      answering.done();
      if (stopping_) {
        if (response.stream) response.stream->cancel();
        co_return false;
      }
      if (response.stream) co_return co_await write_stream(response, version, keep_alive, head_only);
      co_return co_await write_file(response, version, keep_alive, head_only);
    }
    const bool sent =
        co_await write_plain(std::move(response), version, keep_alive && !stopping_, head_only);
    answering.done();
    if (refused_body && !stopping_) co_await drain();
    co_return sent && !stopping_;
  }

  // After refusing an oversized body the client may still be sending it; reading (and
  // dropping) a bounded amount lets it finish writing and read the answer instead of seeing
  // the connection reset.
  asio::awaitable<void> drain() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> scratch(64 * 1024);
    std::size_t total = buffer_.size();
    buffer_.consume(buffer_.size());
    arm(kDrainTime);
    while (total < kDrainBytes) {
      auto [rec, n] = co_await socket_.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      total += n;
    }
    disarm();
  }

  // Runs the router on a handler thread; its answer comes back on this connection's executor
  // through `slot`, which also wakes the wait. Once the server stops, the wait ends at the
  // stop's deadline with a 503, and a later answer of the handler is dropped. A handler that
  // reads a streamed body wakes the wait too, for each piece it asks for.
  asio::awaitable<Response> answer(Request request, StreamedBody* streamed) {
    // However the wait ends, a handler still reading the body is let go.
    struct LetGo {
      StreamedBody* body;
      ~LetGo() {
        if (body) body->reader->finish(BodyReader::Status::Failed);
      }
    } let_go{streamed};
    auto slot = std::make_shared<std::optional<Response>>();
    answer_wait_.expires_at(stopping_ ? stop_deadline_ : std::chrono::steady_clock::time_point::max());
    server_->handlers.post([self = shared_from_this(), ex = socket_.get_executor(), slot,
                            router = server_->router,
                            request = std::make_shared<Request>(std::move(request))] {
      Response response;
      try {
        response = router->handle(std::move(*request));
      } catch (const std::exception& e) {
        response = app_error_response(AppError::internal(std::string("Task join error: ") + e.what()));
      }
      asio::post(ex, [self, slot, response = std::move(response)]() mutable {
        *slot = std::move(response);
        self->answer_wait_.cancel();
      });
    });
    while (!*slot) {
      auto [ec] = co_await answer_wait_.async_wait(kTuple);
      if (!ec && !*slot) {
        co_return app_error_response(AppError::service_unavailable(std::string(kStoppingText)));
      }
      if (streamed && !*slot && streamed->reader->take_request()) co_await pull_piece(*streamed);
    }
    co_return std::move(**slot);
  }

  asio::awaitable<bool> write_plain(Response response, unsigned version, bool keep_alive = false,
                                    bool head_only = false) {
    bhttp::response<bhttp::string_body> message;
    copy_head(response, message, version, keep_alive);
    if (!without_body(response.status)) {
      message.content_length(response.body.size());
      if (!head_only) message.body() = std::move(response.body);
    }
    arm(server_->io_timeout);
    auto [ec, n] = co_await bhttp::async_write(socket_, message, kTuple);
    disarm();
    co_return !ec && keep_alive;
  }

  // The head of `message` as text, in the session's reused buffer.
  template <class Message>
  void serialize_head(Message& message) {
    head_.clear();
    bhttp::response_serializer<bhttp::empty_body> serializer{message};
    serializer.split(true);
    beast::error_code ec;
    while (!ec && !serializer.is_header_done()) {
      serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (const auto b : beast::buffers_range_ref(buffers))
          head_.append(static_cast<const char*>(b.data()), b.size());
        serializer.consume(beast::buffer_bytes(buffers));
      });
    }
  }

  // Waits until the socket takes more bytes; false on an error or after the write time-out.
  asio::awaitable<bool> wait_writable() {
    arm(server_->io_timeout);
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kTuple);
    disarm();
    co_return !ec;
  }

  // Sends a file answer: the head, held back with MSG_MORE so it leaves in one segment with the
  // file's first bytes, then sendfile straight from the page cache. Even a small thumbnail
  // costs less CPU this way than read into the head's buffer and written with it: no copy
  // through the program, same number of calls. A file that shrank under us ends the
  // connection (its length was promised).
  asio::awaitable<bool> write_file(Response& response, unsigned version, bool keep_alive,
                                   bool head_only) {
    std::shared_ptr<FileSlice> file = std::move(response.file);
    const bool no_body = head_only || without_body(response.status);
    const auto length =
        without_body(response.status) ? std::nullopt : std::optional<std::uint64_t>(file->length());
    if (!write_head(response, version, keep_alive, length, head_)) {
      bhttp::response<bhttp::empty_body> message;
      copy_head(response, message, version, keep_alive);
      if (length) message.content_length(*length);
      serialize_head(message);
    }

    std::uint64_t offset = file->offset();
    std::uint64_t remaining = no_body ? 0 : file->length();
    // Both loops wait through wait_writable, so a client that stops reading meets the same
    // write time-out as every other answer.
    const int socket = socket_.native_handle();
    const int head_flags = MSG_DONTWAIT | MSG_NOSIGNAL | (remaining > 0 ? MSG_MORE : 0);
    std::size_t sent = 0;
    while (sent < head_.size()) {
      const ssize_t n = ::send(socket, head_.data() + sent, head_.size() - sent, head_flags);
      const WriteOutcome outcome = judge_write(n);
      if (outcome == WriteOutcome::Failed) co_return false;
      if (outcome == WriteOutcome::Full && !co_await wait_writable()) co_return false;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }

    while (remaining > 0) {
      auto at = static_cast<off_t>(offset);
      const ssize_t n = ::sendfile(socket, file->fd(), &at, remaining);
      const WriteOutcome outcome = judge_write(n);
      if (outcome == WriteOutcome::Failed) co_return false;
      if (outcome == WriteOutcome::Full && !co_await wait_writable()) co_return false;
      if (n > 0) {
        offset += static_cast<std::uint64_t>(n);
        remaining -= static_cast<std::uint64_t>(n);
      }
    }
    co_return keep_alive;
  }

  asio::awaitable<bool> write_stream(Response& response, unsigned version, bool keep_alive,
                                     bool head_only) {
    std::shared_ptr<StreamBody> body = response.stream;
    const std::optional<std::uint64_t> size = body->size();
    const bool no_body = head_only || without_body(response.status);
    // A stream of unknown length is watched for the client going away while it waits for its
    // next piece; the watcher reads from the socket, so the connection ends with the stream.
    const bool open_ended = !size && !no_body;
    if (open_ended) keep_alive = false;

    bhttp::response<bhttp::buffer_body> message;
    copy_head(response, message, version, keep_alive);
    if (size && !without_body(response.status)) {
      message.content_length(*size);
    } else if (open_ended && version >= 11) {
      message.chunked(true);
    }
    message.body().data = nullptr;
    message.body().more = !no_body;

    bhttp::response_serializer<bhttp::buffer_body> serializer{message};
    arm(server_->io_timeout);
    auto [hec, hn] = co_await bhttp::async_write_header(socket_, serializer, kTuple);
    disarm();
    if (no_body || hec) {
      body->cancel();
      co_return !hec && keep_alive;
    }

    streaming_ = body;
    body->start(StreamContext{socket_.get_executor(), server_->pool.get_executor()});
    if (open_ended) watch_for_disconnect(body);
    for (;;) {
      StreamChunk chunk = co_await async_next_chunk(*body, asio::use_awaitable);
      if (chunk.kind == StreamChunk::Kind::Error) {
        log_warn(kServerTarget, "[Server] Response stream failed: " + chunk.data);
        break;
      }
      const bool last = chunk.kind == StreamChunk::Kind::End;
      if (!last && chunk.data.empty()) continue;
      message.body().data = last ? nullptr : chunk.data.data();
      message.body().size = last ? 0 : chunk.data.size();
      message.body().more = !last;
      arm(server_->io_timeout);
      auto [ec, n] = co_await bhttp::async_write(socket_, serializer, kTuple);
      disarm();
      if (ec && ec != bhttp::error::need_buffer) break;
      if (last) {
        streaming_.reset();
        co_return keep_alive;
      }
    }
    body->cancel();
    streaming_.reset();
    co_return false;
  }

  void watch_for_disconnect(std::shared_ptr<StreamBody> body) {
    asio::co_spawn(socket_.get_executor(), watch(shared_from_this(), std::move(body)),
                   asio::detached);
  }

  // Coroutines take their inputs as parameters (kept in the frame), never as lambda captures.
  static asio::awaitable<void> watch(std::shared_ptr<Session> self,
                                     std::shared_ptr<StreamBody> body) {
    char byte = 0;
    co_await self->socket_.async_read_some(asio::buffer(&byte, 1), kTuple);
    // Whatever came (data, end of stream or an error), the stream is over for this client.
    body->cancel();
    self->close_socket();
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::string head_;  // the head of a file answer, reused between requests
  std::shared_ptr<HttpServer::Impl> server_;
  std::shared_ptr<StreamBody> streaming_;
  // The time limit of the reads and writes (see arm), all touched on the executor only.
  asio::steady_timer watchdog_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point watchdog_at_ = Clock::time_point::max();
  bool finished_ = false;  // the connection is over; the watchdog stops
  // The wait for a handler's answer, and the stop's marks; all touched on the executor only.
  asio::steady_timer answer_wait_;
  bool answering_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;
  std::string peer_ip_;
  std::uint16_t peer_port_ = 0;
};

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<HttpServer::Impl> server) {
  asio::steady_timer pause(server->acceptor.get_executor());
  std::size_t turn = 0;
  for (;;) {
    const auto& loops = server->connection_loops;
    asio::any_io_executor strand =
        loops.empty() ? asio::any_io_executor(asio::make_strand(server->io))
                      : asio::any_io_executor(loops[turn++ % loops.size()]->get_executor());
    auto [ec, socket] = co_await server->acceptor.async_accept(strand, kTuple);
    if (!server->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // One peer's failure (reset, aborted) drops only that connection; a lack of resources
      // gets a short pause first.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory) {
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(kTuple);
      }
      continue;
    }
    // Heads and bodies go out as separate writes; without this, Nagle's algorithm holds the
    // body back until the peer's delayed ACK, about 40 ms per response.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto session = std::make_shared<Session>(std::move(socket), server);
    if (!server->track(session)) co_return;
    asio::co_spawn(strand, Session::run(std::move(session)), asio::detached);
  }
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  stop();
  // A handler thread's job holds its session, and through it the router and everything the
  // routes captured: released there after the owner has torn down the io_contexts (or the
  // process has begun to exit), they would be destroyed against freed objects.
  impl_->handlers.shut_down();
}

std::uint16_t HttpServer::port() const {
  return impl_->port;
}

void HttpServer::stop() {
  std::vector<std::weak_ptr<Session>> sessions;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    sessions.swap(impl_->sessions);
  }
  asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  // Requests being answered get their answer before their connection ends; the wait is
  // bounded, and what still runs after it is cut.
  const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (const auto& weak : sessions) {
    if (auto s = weak.lock()) s->stop_after_answer(deadline);
  }
  {
    std::unique_lock lock(impl_->mu);
    impl_->all_answered.wait_until(lock, deadline + kStopWriteSlack,
                                   [&] { return impl_->answering == 0; });
  }
  for (const auto& weak : sessions) {
    if (auto s = weak.lock()) s->close();
  }
}

Result<std::unique_ptr<HttpServer>> start_http_server(asio::io_context& io,
                                                      asio::thread_pool& blocking,
                                                      std::shared_ptr<const Router> router,
                                                      ServerConfig config) {
  log_info(kServerTarget, "[Server] Starting " + std::string(kFramework) + " server on " +
                              config.address + ":" + std::to_string(config.port));
  const auto fail = [](const std::string& reason) {
    log_error("varnica_lib", std::string(kFramework) + " server error: " + reason);
    return Error::io(reason);
  };
  beast::error_code ec;
  const auto address = asio::ip::make_address_v4(config.address, ec);
  if (ec) return fail("not an IPv4 address: " + config.address);

  auto impl =
      std::make_shared<HttpServer::Impl>(io, blocking, std::move(router), config.io_timeout);
  impl->connection_loops = std::move(config.connection_loops);
  tcp::acceptor& acceptor = impl->acceptor;
  // SO_REUSEADDR lets a restart bind while old connections linger in TIME_WAIT; on Linux it
  // does not let a second listener share the port (SO_REUSEPORT would, and is never set).
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(address, config.port), ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return fail(ec.message());
  }
  impl->port = acceptor.local_endpoint(ec).port();
  log_info(kServerTarget,
           "[Server] Listening on " + config.address + ":" + std::to_string(impl->port));
  if (config.on_ready) config.on_ready(impl->port);
  asio::co_spawn(acceptor.get_executor(), accept_loop(impl), asio::detached);
  return std::make_unique<HttpServer>(impl);
}

}  // namespace varnica::http
