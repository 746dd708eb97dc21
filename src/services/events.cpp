/*
 * Passes texts from senders to many readers through one bounded queue, and builds the JSON texts
 * that travel through it. A channel counts what it has sent and keeps the newest texts, while a
 * subscriber holds just a position in that count, so a slow reader loses texts instead of holding
 * up the sender. One mutex in the shared block guards queue, positions and wake-ups. A reader
 * calls try_receive until it gets Empty, then on_ready, and has to register again after a wake-up.
 */
#include "services/events.hpp"

#include "core/log.hpp"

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

// Owned by the channel and by its subscribers' states, so a subscriber can still read the kept
// texts after the channel object is gone.
struct BroadcastChannel::Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  const std::size_t capacity;
  std::deque<std::shared_ptr<const std::string>> kept;  // texts [sent - kept.size(), sent)
  std::uint64_t sent = 0;
  std::size_t subscribers = 0;
  bool closed = false;
  // These entries own states that in turn own this block; the cycle ends when take_wakers clears
  // the list or the Subscription is destroyed.
  std::vector<std::shared_ptr<Subscription::State>> waiting;

  // Takes the wake-ups of every waiting subscriber; the caller runs them without the lock.
  std::vector<std::function<void()>> take_wakers();
};

struct Subscription::State {
  std::shared_ptr<BroadcastChannel::Shared> channel;
  std::uint64_t next = 0;      // guarded by channel->mu
  std::function<void()> wake;  // guarded by channel->mu
};

// The caller must hold mu. Wake-ups are moved out and the list emptied, so a registration fires at
// most once.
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
    // Takes over the old state and unsubscribes it at the end of this block; a plain assignment
    // would leave the old subscriber counted.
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
  // With 300 sent and 256 kept, oldest is 44: a reader at 10 gets missed = 34 and goes on from 44.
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
    // Tested under the lock that send takes, so no text can slip in between this test and the
    // registration and go unannounced.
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
  // Run after the lock is released, since wake may call try_receive, which locks the same
  // non-recursive mutex.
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
  // floor rounds down before 1970 too, so ns is not negative: -0.5 s becomes second -1 plus
  // 500000000 ns, written .500.
  const auto secs = floor<seconds>(since);
  const auto ns = (since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  char frac[32];
  // Zero padding keeps the place value: 250000 ns is not a whole number of milliseconds, so it is
  // written .000250.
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
  // replace turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void emit_event(BroadcastChannel& channel, std::string_view type, const nlohmann::json& data) {
  channel.send(event_envelope(type, data, std::chrono::system_clock::now()));
}

}  // namespace varnica::services
