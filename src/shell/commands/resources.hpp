// What the window's page makes and later refers to by number: images, menus and their items,
// tray icons. Each lives in the table under its resource id (rid) until the page closes it;
// a menu or tray that holds an item or image keeps it alive after that. The table and every
// command run on the GTK main thread only.
#pragma once
#include "core/result.hpp"
#include "shell/ipc.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace varnica::shell {
class Shell;
}

namespace varnica::shell::commands {

using Rid = std::uint32_t;

class Resource {
 public:
  virtual ~Resource() = default;
  // How an error names it: "image", "menu", "menu item", "tray icon".
  virtual std::string_view kind_name() const = 0;
};

class ResourceTable {
 public:
  // Registers `resource` under a new rid; rids count up from 1 and are never reused.
  Rid add(std::shared_ptr<Resource> resource);

  // The resource under `rid` as a T, or an error naming what the rid is instead.
  template <class T>
  Result<std::shared_ptr<T>> get(Rid rid) const {
    auto found = VARNICA_TRY(lookup(rid));
    if (auto typed = std::dynamic_pointer_cast<T>(found)) return typed;
    return mismatch(rid, *found, T::kKindName);
  }

  // Drops the table's hold on `rid`; fails for a rid that is not (or no longer) in it.
  Result<void> close(Rid rid);

  // The rid the next add() gives.
  Rid next_rid() const { return next_; }

 private:
  Result<std::shared_ptr<Resource>> lookup(Rid rid) const;
  static Error mismatch(Rid rid, const Resource& found, std::string_view wanted);

  std::map<Rid, std::shared_ptr<Resource>> entries_;
  Rid next_ = 1;
};

// The argument under `key` unless it is absent or null.
std::optional<nlohmann::json> given_arg(const IpcArgs& args, std::string_view key);

// Reads the rid under `key` ("rid" by default).
Result<Rid> rid_arg(const IpcArgs& args, std::string_view key = "rid");

// The granted resource, image, menu and tray commands of the page ("plugin:resources|close",
// "plugin:image|new", ...), carried out for the shell's one window; nothing for a name of
// another plug-in. Main thread only.
std::optional<IpcAnswer> resource_command(Shell& shell, GtkWindow* window, WebKitWebView* view,
                                          std::string_view name, const nlohmann::json& args);

}  // namespace varnica::shell::commands
