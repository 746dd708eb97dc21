// The event bus: broadcast channels of event texts (`EventChannels`), the event text itself
// (`event_envelope`), `emit_event`, and the server-sent-event body that relays a channel to a
// browser. Channels and subscriptions are safe for any number of threads; sending never waits.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace varnica::services {

class BroadcastChannel;

// One subscriber's read position on a channel. Move-only; dropping it ends the subscription.
class Subscription {
 public:
  struct Received {
    enum class Kind { Message, Lagged, Empty, Closed };
    Kind kind = Kind::Empty;
    std::shared_ptr<const std::string> text;  // for Message
    std::uint64_t missed = 0;                 // for Lagged
  };

  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  ~Subscription();

  // Never waits. Message: the next text. Lagged: `missed` texts were overwritten before this
  // subscriber read them; the next call continues with the oldest one still kept. Empty:
  // nothing new. Closed: the channel is gone and everything was read.
  Received try_receive();
  // Calls `wake` once (from the sending thread, or at once) when try_receive would give
  // something other than Empty. A later call replaces a wake-up not yet given; an empty
  // function withdraws it. `wake` must be short: it runs under no lock but on the sender.
  void on_ready(std::function<void()> wake);

  struct State;

 private:
  friend class BroadcastChannel;
  explicit Subscription(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Keeps the `capacity` most recent texts; each subscriber sees the texts sent after it
// subscribed. Closed when destroyed (subscribers then read what is left and get Closed).
class BroadcastChannel {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  explicit BroadcastChannel(std::size_t capacity = kDefaultCapacity);
  ~BroadcastChannel();
  BroadcastChannel(const BroadcastChannel&) = delete;
  BroadcastChannel& operator=(const BroadcastChannel&) = delete;

  // Never fails and never waits on subscribers; without subscribers the text is dropped.
  void send(std::string text);
  Subscription subscribe();
  // The number of live subscriptions.
  std::size_t subscriber_count() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// The two channels of the application: library events and storage-migration events.
struct EventChannels {
  BroadcastChannel library;
  BroadcastChannel migration;
};

// RFC 3339 in UTC ending in "+00:00": no fraction at a whole second, else 3, 6 or 9 digits,
// the fewest that show the sub-second part exactly.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The compact event text {"data":...,"timestamp":...,"type":...}.
std::string event_envelope(std::string_view type, const nlohmann::json& data,
                           std::chrono::system_clock::time_point at);

// Publishes an event, stamped now, on `channel`. Never fails.
void emit_event(BroadcastChannel& channel, std::string_view type, const nlohmann::json& data);

}  // namespace varnica::services
