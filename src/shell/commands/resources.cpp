/*
 * Keeps the page's numbered resources and routes its plug-in commands to them. A command's prefix
 * picks the group, the rest of the name goes to that group's handler, and the handler's result
 * becomes the answer to the page. The table, the menu host and the tray host live together in one
 * state object that the first matching command creates and hands to the shell. Menu changes travel
 * back from the menu host to the trays through an idle callback.
 */
#include "shell/commands/resources.hpp"

#include "shell/commands/image.hpp"
#include "shell/commands/menu.hpp"
#include "shell/commands/tray.hpp"
#include "shell/ipc_dispatcher.hpp"
#include "shell/shell.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>

namespace varnica::shell::commands {
namespace {

using nlohmann::json;

// The page's resources of one shell, kept as its state.
struct PageResources {
  // The callbacks keep `this` and the shell by address, so the object must stay where it was
  // built.
  PageResources(Shell& shell, GtkWindow* window, WebKitWebView* view)
      : menus{table, window, view,
              [&shell](const std::string& id) { (void)shell.emit(kMenuEvent, json(id).dump()); },
              [this] { menus_changed(); }},
        readable(shell.asset_scope()) {}

  // Trays show a changed menu once the loop is idle: the change may come from a click on a
  // widget that rebuilding would destroy under it.
  void menus_changed() {
    // Several changes before the loop is idle share one rebuild.
    if (rebuild_pending) return;
    rebuild_pending = true;
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* self = static_cast<PageResources*>(data);
          // Cleared before the rebuild, so a change made during it queues another one.
          self->rebuild_pending = false;
          self->trays.rebuild_menus();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Order matters: the menu host is built from the table and the tray host from the menu host, and
  // members are initialised in the order they are declared.
  ResourceTable table;
  MenuHost menus;
  TrayHost trays{menus, {}};
  const AssetScope& readable;
  bool rebuild_pending = false;
};

}  // namespace

Rid ResourceTable::add(std::shared_ptr<Resource> resource) {
  const Rid rid = next_++;
  entries_.emplace(rid, std::move(resource));
  return rid;
}

Result<void> ResourceTable::close(Rid rid) {
  // erase() would silently accept an unknown rid; the lookup makes closing twice an error.
  VARNICA_TRY(lookup(rid));
  entries_.erase(rid);
  return ok();
}

Result<std::shared_ptr<Resource>> ResourceTable::lookup(Rid rid) const {
  const auto it = entries_.find(rid);
  if (it == entries_.end())
    return Error::other(
        fmt::format("resource {} does not exist: it was closed or never made", rid));
  return it->second;
}

// Reached when the rid exists but has another type, as in "resource 3 is a menu, not a tray icon".
Error ResourceTable::mismatch(Rid rid, const Resource& found, std::string_view wanted) {
  return Error::other(fmt::format("resource {} is a {}, not a {}", rid, found.kind_name(), wanted));
}

// Folds null into absent, so {"icon": null} reads the same as no icon at all.
std::optional<json> given_arg(const IpcArgs& args, std::string_view key) {
  auto value = args.value(key);
  if (!value || value->is_null()) return std::nullopt;
  return *value;
}

// Checks the number alone; whether anything lives under it is for the table to say.
Result<Rid> rid_arg(const IpcArgs& args, std::string_view key) {
  return args.uint32(key);
}

std::optional<IpcAnswer> resource_command(Shell& shell, GtkWindow* window, WebKitWebView* view,
                                          std::string_view name, const json& args) {
  enum class Group { Resources, Image, Menu, Tray };
  static constexpr std::array<std::pair<std::string_view, Group>, 4> kGroups = {{
      {"plugin:resources|", Group::Resources},
      {"plugin:image|", Group::Image},
      {"plugin:menu|", Group::Menu},
      {"plugin:tray|", Group::Tray},
  }};
  const auto group = std::find_if(kGroups.begin(), kGroups.end(),
                                  [&](const auto& g) { return name.starts_with(g.first); });
  // Leaves before any state is made, so the caller can offer the name to other handlers.
  if (group == kGroups.end()) return std::nullopt;
  auto state = shell.state<PageResources>();
  if (!state) {
    // The window and view of this first call are kept; those of later calls are not looked at.
    state = std::make_shared<PageResources>(shell, window, view);
    shell.manage(state);
  }
  // "plugin:tray|new" leaves "new"; the prefix includes the bar.
  const std::string_view command = name.substr(group->first.size());
  const IpcPayload payload{args};
  const IpcArgs reader(name, payload);
  // A close that succeeds leaves this null in place as its answer.
  Result<json> answer = json_result(json(nullptr));
  switch (group->second) {
    case Group::Resources:
      if (command != "close") return IpcAnswer::failure(command_not_found_text(name));
      if (auto rid = rid_arg(reader); !rid)
        answer = rid.error();
      else if (auto closed = state->table.close(*rid); !closed)
        answer = closed.error();
      break;
    case Group::Image:
      answer = image_command(state->table, state->readable, command, reader);
      break;
    case Group::Menu:
      answer = menu_command(state->menus, command, reader);
      break;
    case Group::Tray:
      answer = tray_command(state->trays, command, reader);
      break;
  }
  if (!answer) return IpcAnswer::failure(answer.error().message);
  return IpcAnswer::success(std::move(*answer));
}

}  // namespace varnica::shell::commands
