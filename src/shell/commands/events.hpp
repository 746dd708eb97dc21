// The page's event listeners as the shell keeps them: each listens to one event name in one
// window, is known to the page by the id it got back, and names the page-side handler that an
// emitted event is handed to. Every member may be called from any thread.
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::shell::commands {

class EventListeners {
 public:
  // Registers `handler` (the page's own number for its callback) for `event` in the window
  // `window`; the id the page later removes it by. Fails for a name that is empty or holds
  // other than letters, digits, '-', '/', ':' and '_'.
  Result<std::uint64_t> listen(std::string_view event, std::string_view window,
                               std::uint64_t handler);
  // Removes the listener `id` of `event`; false when there is none.
  bool unlisten(std::string_view event, std::uint64_t id);
  // The handlers listening to `event` in `window`, in the order they were registered.
  std::vector<std::uint64_t> handlers(std::string_view event, std::string_view window) const;
  // Drops every listener of `window`: its page was replaced.
  void forget_window(std::string_view window);

 private:
  struct Listener {
    std::string event;
    std::string window;
    std::uint64_t handler;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

// An emitted event on its way to the pages: the event's name, the window it is for (nothing:
// every window) and its payload.
struct Emitted {
  std::string event;
  std::optional<std::string> window;
  nlohmann::json payload;
};

// The commands "plugin:event|listen" {event, handler}, "plugin:event|unlisten" {event,
// eventId}, "plugin:event|emit" {event, payload}, "plugin:event|emit_to" {target, event,
// payload}, and the app's listeners "plugin:app|register_listener" {event, handler} and
// "plugin:app|remove_listener" {event, eventId}, all in the main window. A listen answers the
// listener's id; an emit sets `emitted` to the event to deliver and answers null. Nothing for a
// name that is none of them.
std::optional<Result<nlohmann::json>> event_command(EventListeners& listeners,
                                                    std::string_view command,
                                                    const nlohmann::json& args,
                                                    std::optional<Emitted>& emitted);

}  // namespace varnica::shell::commands
