/*
 * Turns an event subscription into a response body that hands out one chunk per read. The first
 * read answers with the connected event; later reads relay the next queued text, or park their
 * callback until a sender's wake-up or the keep-alive timer resumes it. SseBody owns the core
 * while wake-ups hold it weakly, so a late one finds nothing once the body is gone. start must run
 * before the reads, since it supplies the executor and timer that waiting needs.
 */
#include "routes/event_stream.hpp"

#include "core/log.hpp"
#include "http/stream_context.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <optional>

namespace varnica::routes {
namespace {

constexpr std::string_view kLogTarget = "varnica_lib::services::events";

}  // namespace

// A payload of "a\nb" becomes "data: a\ndata: b\n\n". An empty payload still gives "data: \n\n",
// and a trailing newline adds one empty data line.
std::string sse_data_frame(std::string_view payload) {
  std::string out;
  // The 8 extra bytes are the 6 of "data: " and two newlines, exact for a single line; more lines
  // make the string grow.
  out.reserve(payload.size() + 8);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = payload.find('\n', start);
    out += "data: ";
    out.append(payload.substr(
        start, end == std::string_view::npos ? payload.size() - start : end - start));
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  out += '\n';
  return out;
}

namespace {

// A text that already carries one data event's framing is relayed with its payload only.
std::string_view unframed(const std::string& text) {
  constexpr std::string_view kData = "data: ";
  // The minimum of 8 is prefix plus closing newlines, which keeps the substring in range: "data:
  // x\n\n" has 9 bytes and yields the single byte "x". The result is a view into `text`, so it
  // must not outlive it.
  if (text.size() >= 8 && text.compare(0, kData.size(), kData) == 0 &&
      text.compare(text.size() - 2, 2, "\n\n") == 0) {
    return std::string_view(text).substr(6, text.size() - 8);
  }
  return text;
}

// All steps run on the connection's strand; the wake-up from a sender and the keep-alive timer
// are posted there, and a stale one (its read already answered) is ignored.
class SseCore : public std::enable_shared_from_this<SseCore> {
 public:
  SseCore(Subscription subscription, SseOptions options)
      : subscription_(std::move(subscription)), options_(options) {}

  void start(const http::StreamContext& context) {
    io_ = context.io;
    timer_.emplace(context.io);
    last_output_ = std::chrono::steady_clock::now();
  }

  void read(std::function<void(http::StreamChunk)> deliver) {
    if (cancelled_) return;
    if (!connected_sent_) {
      connected_sent_ = true;
      const nlohmann::json connected = {
          {"timestamp", services::rfc3339_utc(std::chrono::system_clock::now())},
          {"type", "connected"}};
      send(deliver, sse_data_frame(connected.dump()));
      return;
    }
    pump(std::move(deliver));
  }

  // Can run twice, by request and again from SseBody's destructor, and also before start, hence
  // the test of the timer. A parked read is dropped without an answer.
  void cancel() {
    cancelled_ = true;
    pending_ = nullptr;
    ++generation_;
    subscription_.on_ready(nullptr);
    if (timer_) timer_->cancel();
  }

 private:
  void send(const std::function<void(http::StreamChunk)>& deliver, std::string bytes) {
    last_output_ = std::chrono::steady_clock::now();
    deliver(http::StreamChunk::bytes(std::move(bytes)));
  }

  void pump(std::function<void(http::StreamChunk)> deliver) {
    for (;;) {
      Subscription::Received r = subscription_.try_receive();
      switch (r.kind) {
        case Subscription::Received::Kind::Message:
          send(deliver, sse_data_frame(unframed(*r.text)));
          return;
        case Subscription::Received::Kind::Lagged:
          log_warn(kLogTarget, "SSE subscriber lagged by " + std::to_string(r.missed) + " events");
          // The lag is only logged; the loop goes on to the next text for this same read.
          continue;
        case Subscription::Received::Kind::Closed:
          deliver(http::StreamChunk::end());
          return;
        case Subscription::Received::Kind::Empty:
          break;
      }
      // The break inside the switch leaves only the switch, so this one is needed to leave the
      // loop and start waiting.
      break;
    }
    pending_ = std::move(deliver);
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<SseCore> weak = shared_from_this();
    // The callback only posts, and it captures its own copy of the executor so that it can do so
    // without touching the core.
    subscription_.on_ready([weak, generation, io = io_] {
      boost::asio::post(io, [weak, generation] {
        if (auto self = weak.lock()) self->resume(generation, false);
      });
    });
    // Counted from the last output, not from this read: with 15 s of keep-alive and output 4 s
    // ago, the timer fires in 11 s.
    timer_->expires_at(last_output_ + options_.keep_alive);
    timer_->async_wait([weak, generation](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->resume(generation, true);
    });
  }

  void resume(std::uint64_t generation, bool keep_alive_due) {
    // Whichever source comes second is stopped here: if wait 7 is resumed by a sender, the number
    // becomes 8 and the timer's call with 7 returns. Cancelling the timer alone would not stop a
    // handler that is already queued.
    if (generation != generation_ || !pending_) return;
    ++generation_;
    auto deliver = std::move(pending_);
    pending_ = nullptr;
    timer_->cancel();
    if (keep_alive_due) {
      subscription_.on_ready(nullptr);
      // The comment line answers the parked read, so an event arriving now waits for the next
      // read.
      send(deliver, ":\n\n");
    } else {
      // If the queue turns out to be empty again, pump parks the same callback under a new number.
      pump(std::move(deliver));
    }
  }

  Subscription subscription_;
  SseOptions options_;
  boost::asio::any_io_executor io_;
  std::optional<boost::asio::steady_timer> timer_;
  // Set only while a read is waiting for its answer.
  std::function<void(http::StreamChunk)> pending_;
  std::chrono::steady_clock::time_point last_output_;
  // Goes up when a wait starts, is resumed or is cancelled, which makes older wake-ups stale.
  std::uint64_t generation_ = 0;
  bool connected_sent_ = false;
  bool cancelled_ = false;
};

class SseBody final : public http::StreamBody {
 public:
  SseBody(Subscription subscription, SseOptions options)
      : core_(std::make_shared<SseCore>(std::move(subscription), options)) {}
  ~SseBody() override { core_->cancel(); }

  void start(const http::StreamContext& context) override { core_->start(context); }
  void read(std::function<void(http::StreamChunk)> deliver) override {
    core_->read(std::move(deliver));
  }
  void cancel() override { core_->cancel(); }

 private:
  std::shared_ptr<SseCore> core_;
};

}  // namespace

std::shared_ptr<http::StreamBody> sse_event_stream(Subscription subscription, SseOptions options) {
  return std::make_shared<SseBody>(std::move(subscription), options);
}

http::Response sse_response(Subscription subscription, SseOptions options) {
  http::Response r = http::stream_response(200, "text/event-stream",
                                           sse_event_stream(std::move(subscription), options));
  r.headers.set("cache-control", "no-cache");
  return r;
}

}  // namespace varnica::routes
