// Menus the window's page builds: a tree of items (normal, check, icon, separator, submenu)
// under a menu, each a resource. The tree is the truth: GTK menus are built from it for a
// popup over the window or a tray icon, and a chosen item reaches the page as the event
// "menu-event" with the item's id. Main thread only, as the resource table.
#pragma once
#include "shell/commands/image.hpp"
#include "shell/commands/resources.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace varnica::shell::commands {

inline constexpr std::string_view kMenuEvent = "menu-event";

enum class MenuKind { Menu, Submenu, Normal, Check, Icon, Separator };

// What an item of the default menu does itself instead of telling the page.
enum class MenuAction { None, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, Close };

struct MenuNode final : Resource {
  static constexpr std::string_view kKindName = "menu or menu item";
  explicit MenuNode(MenuKind k) : kind(k) {}
  std::string_view kind_name() const override;

  MenuKind kind;
  Rid rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                    // check items
  std::optional<std::string> accelerator;  // as the page wrote it, such as "CmdOrCtrl+Shift+S"
  std::shared_ptr<Image> icon;             // icon items
  MenuAction action = MenuAction::None;
  std::vector<std::shared_ptr<MenuNode>> items;  // menus and submenus
};

// What menus need of the window they belong to.
struct MenuHost {
  ResourceTable& table;
  GtkWindow* window = nullptr;  // popups and the default menu's window items; none in tests
  WebKitWebView* view = nullptr;
  // The user chose the item of this id.
  std::function<void(const std::string& id)> chosen;
  // Some menu's items or their state changed (also by the user's own click on a check item).
  std::function<void()> changed;
};

// The GTK key and modifiers of an accelerator such as "CmdOrCtrl+Shift+S", "Alt+F4" or
// "Ctrl+Plus"; nothing when it is not one.
struct Accelerator {
  unsigned key = 0;
  unsigned modifiers = 0;
};
std::optional<Accelerator> parse_accelerator(std::string_view text);

// A new GTK menu showing the items of `menu` (a menu or submenu); choosing one reports to
// `host`, which must outlive the widget.
GtkWidget* build_gtk_menu(const MenuNode& menu, MenuHost& host);

// One command of the menu group ("new", "append", "popup", ...).
Result<nlohmann::json> menu_command(MenuHost& host, std::string_view command, const IpcArgs& args);

// The menu or submenu under the rid at `key`.
Result<std::shared_ptr<MenuNode>> menu_arg(const ResourceTable& table, const IpcArgs& args,
                                           std::string_view key);

}  // namespace varnica::shell::commands
