#include "services/events.hpp"

#include "core/log.hpp"
#include "http/stream_context.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace varnica::services {
namespace {

constexpr std::string_view kLogTarget = "varnica_lib::services::events";

}  // namespace

struct BroadcastChannel::Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  const std::size_t capacity;
  std::deque<std::shared_ptr<const std::string>> kept;  // texts [sent - kept.size(), sent)
  std::uint64_t sent = 0;
  std::size_t subscribers = 0;
  bool closed = false;
  std::vector<std::shared_ptr<Subscription::State>> waiting;

  // Takes the wake-ups of every waiting subscriber; the caller runs them without the lock.
  std::vector<std::function<void()>> take_wakers();
};

struct Subscription::State {
  std::shared_ptr<BroadcastChannel::Shared> channel;
  std::uint64_t next = 0;      // guarded by channel->mu
  std::function<void()> wake;  // guarded by channel->mu
};

std::vector<std::function<void()>> BroadcastChannel::Shared::take_wakers() {
  std::vector<std::function<void()>> wakers;
  for (auto& s : waiting) {
    if (s->wake) wakers.push_back(std::move(s->wake));
    s->wake = nullptr;
  }
  waiting.clear();
  return wakers;
}

Subscription::Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
Subscription::Subscription(Subscription&&) noexcept = default;
Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Subscription::~Subscription() {
  if (!state_) return;
  auto& ch = *state_->channel;
  std::lock_guard lock(ch.mu);
  std::erase(ch.waiting, state_);
  state_->wake = nullptr;
  --ch.subscribers;
}

Subscription::Received Subscription::try_receive() {
  auto& ch = *state_->channel;
  std::lock_guard lock(ch.mu);
  const std::uint64_t oldest = ch.sent - ch.kept.size();
  Received r;
  if (state_->next < oldest) {
    r.kind = Received::Kind::Lagged;
    r.missed = oldest - state_->next;
    state_->next = oldest;
  } else if (state_->next < ch.sent) {
    r.kind = Received::Kind::Message;
    r.text = ch.kept[static_cast<std::size_t>(state_->next - oldest)];
    ++state_->next;
  } else if (ch.closed) {
    r.kind = Received::Kind::Closed;
  }
  return r;
}

void Subscription::on_ready(std::function<void()> wake) {
  auto& ch = *state_->channel;
  {
    std::lock_guard lock(ch.mu);
    const bool ready = state_->next < ch.sent || ch.closed;
    if (!ready || !wake) {
      state_->wake = std::move(wake);
      if (state_->wake) {
        if (std::find(ch.waiting.begin(), ch.waiting.end(), state_) == ch.waiting.end()) {
          ch.waiting.push_back(state_);
        }
      } else {
        std::erase(ch.waiting, state_);
      }
      return;
    }
  }
  wake();
}

BroadcastChannel::BroadcastChannel(std::size_t capacity)
    : shared_(std::make_shared<Shared>(capacity)) {}

BroadcastChannel::~BroadcastChannel() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
    wakers = shared_->take_wakers();
  }
  for (auto& w : wakers) w();
}

void BroadcastChannel::send(std::string text) {
  auto message = std::make_shared<const std::string>(std::move(text));
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(shared_->mu);
    shared_->kept.push_back(std::move(message));
    if (shared_->kept.size() > shared_->capacity) shared_->kept.pop_front();
    ++shared_->sent;
    wakers = shared_->take_wakers();
  }
  for (auto& w : wakers) w();
}

Subscription BroadcastChannel::subscribe() {
  auto state = std::make_shared<Subscription::State>();
  state->channel = shared_;
  std::lock_guard lock(shared_->mu);
  state->next = shared_->sent;
  ++shared_->subscribers;
  return Subscription(std::move(state));
}

std::size_t BroadcastChannel::subscriber_count() const {
  std::lock_guard lock(shared_->mu);
  return shared_->subscribers;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto secs = floor<seconds>(since);
  const auto ns = (since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  char frac[32];
  if (ns == 0) {
  } else if (ns % 1000000 == 0) {
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ns / 1000000));
    out += frac;
  } else if (ns % 1000 == 0) {
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(ns / 1000));
    out += frac;
  } else {
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    out += frac;
  }
  return out + "+00:00";
}

std::string event_envelope(std::string_view type, const nlohmann::json& data,
                           std::chrono::system_clock::time_point at) {
  const nlohmann::json envelope = {{"data", data}, {"timestamp", rfc3339_utc(at)}, {"type", type}};
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_event(BroadcastChannel& channel, std::string_view type, const nlohmann::json& data) {
  channel.send(event_envelope(type, data, std::chrono::system_clock::now()));
}

std::string sse_data_frame(std::string_view payload) {
  std::string out;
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
      if (options_.greeting) {
        send(deliver, sse_data_frame(*options_.greeting));
        return;
      }
      const nlohmann::json connected = {
          {"timestamp", rfc3339_utc(std::chrono::system_clock::now())}, {"type", "connected"}};
      send(deliver, sse_data_frame(connected.dump()));
      return;
    }
    pump(std::move(deliver));
  }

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
          if (options_.on_lag) {
            options_.on_lag(r.missed);
          } else {
            log_warn(kLogTarget,
                     "SSE subscriber lagged by " + std::to_string(r.missed) + " events");
          }
          continue;
        case Subscription::Received::Kind::Closed:
          deliver(http::StreamChunk::end());
          return;
        case Subscription::Received::Kind::Empty:
          break;
      }
      break;
    }
    pending_ = std::move(deliver);
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<SseCore> weak = shared_from_this();
    subscription_.on_ready([weak, generation, io = io_] {
      boost::asio::post(io, [weak, generation] {
        if (auto self = weak.lock()) self->resume(generation, false);
      });
    });
    if (!options_.keep_alive) return;
    timer_->expires_at(last_output_ + *options_.keep_alive);
    timer_->async_wait([weak, generation](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->resume(generation, true);
    });
  }

  void resume(std::uint64_t generation, bool keep_alive_due) {
    if (generation != generation_ || !pending_) return;
    ++generation_;
    auto deliver = std::move(pending_);
    pending_ = nullptr;
    timer_->cancel();
    if (keep_alive_due) {
      subscription_.on_ready(nullptr);
      send(deliver, ":\n\n");
    } else {
      pump(std::move(deliver));
    }
  }

  Subscription subscription_;
  SseOptions options_;
  boost::asio::any_io_executor io_;
  std::optional<boost::asio::steady_timer> timer_;
  std::function<void(http::StreamChunk)> pending_;
  std::chrono::steady_clock::time_point last_output_;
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

}  // namespace varnica::services
