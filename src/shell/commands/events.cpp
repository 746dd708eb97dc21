/*
 * Keeps the table of the page's event listeners under one mutex and carries out the commands that
 * change it or emit an event. event_command checks the event name, then either edits the table or
 * fills `emitted`. It delivers nothing itself: that is left to the caller, who can look up the
 * receivers with `handlers`.
 */
#include "shell/commands/events.hpp"

#include "shell/ipc.hpp"
#include "shell/shell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace varnica::shell::commands {
namespace {

using nlohmann::json;

bool valid_event_name(std::string_view event) {
  // The cast is needed because std::isalnum is undefined for negative values, which the bytes of
  // UTF-8 text have where char is signed.
  return !event.empty() && std::all_of(event.begin(), event.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' ||
           c == '_';
  });
}

Error invalid_event_name(std::string_view event) {
  return Error::other(fmt::format(
      "invalid event name `{}`: only letters, digits, '-', '/', ':' and '_' may be used", event));
}

}  // namespace

Result<std::uint64_t> EventListeners::listen(std::string_view event, std::string_view window,
                                             std::uint64_t handler) {
  if (!valid_event_name(event)) return invalid_event_name(event);
  const std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow, so the id of a removed listener is not given to a later one.
  const std::uint64_t id = next_id_++;
  listeners_.emplace(id, Listener{std::string(event), std::string(window), handler});
  return id;
}

bool EventListeners::unlisten(std::string_view event, std::uint64_t id) {
  const std::lock_guard lock(mutex_);
  const auto it = listeners_.find(id);
  // The id alone finds the listener, but the event must agree too: removing id 3 under another
  // event's name leaves it in place.
  if (it == listeners_.end() || it->second.event != event) return false;
  listeners_.erase(it);
  return true;
}

std::vector<std::uint64_t> EventListeners::handlers(std::string_view event,
                                                    std::string_view window) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> found;
  // The map is sorted by id, which gives the order of registration. The result is a copy, so it
  // can be used after the lock is released; a handler registered twice appears twice.
  for (const auto& [id, l] : listeners_)
    if (l.event == event && l.window == window) found.push_back(l.handler);
  return found;
}

void EventListeners::forget_window(std::string_view window) {
  const std::lock_guard lock(mutex_);
  // next_id_ is not reset, so an id the replaced page still holds cannot remove a listener of the
  // new one.
  std::erase_if(listeners_, [&](const auto& entry) { return entry.second.window == window; });
}

std::optional<Result<json>> event_command(EventListeners& listeners, std::string_view command,
                                          const json& args, std::optional<Emitted>& emitted) {
  using R = Result<json>;
  const bool listen = command == "plugin:event|listen" || command == "plugin:app|register_listener";
  const bool unlisten =
      command == "plugin:event|unlisten" || command == "plugin:app|remove_listener";
  const bool emit = command == "plugin:event|emit" || command == "plugin:event|emit_to";
  if (!listen && !unlisten && !emit) return std::nullopt;
  const IpcPayload payload{args};
  const IpcArgs read(command, payload);
  auto event = read.text("event");
  if (!event) return R(event.error());
  if (!valid_event_name(*event)) return R(invalid_event_name(*event));
  if (listen) {
    auto handler = read.uint64("handler");
    if (!handler) return R(handler.error());
    auto id = listeners.listen(*event, kMainWindowLabel, *handler);
    if (!id) return R(id.error());
    return shell::json_result(json(*id));
  }
  if (unlisten) {
    auto id = read.uint64("eventId");
    if (!id) return R(id.error());
    // Removing a listener that is already gone leaves the page as it wants it.
    listeners.unlisten(*event, *id);
    return shell::json_result(json(nullptr));
  }
  Emitted out{*event, std::nullopt, args.value("payload", json(nullptr))};
  if (command == "plugin:event|emit_to") {
    auto target = read.text("target");
    if (!target) return R(target.error());
    out.window = std::move(*target);
  }
  // Set last, so that an emit_to whose target cannot be read leaves `emitted` as it was.
  emitted = std::move(out);
  return shell::json_result(json(nullptr));
}

}  // namespace varnica::shell::commands
