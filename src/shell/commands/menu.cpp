/*
 * Keeps menus as trees of MenuNode in the host's resource table and lets the page build, edit and
 * show them by rid. menu_command reads the arguments, changes the nodes and tells the host through
 * `changed`. GTK widgets are made from the tree each time build_gtk_menu runs, so they show it as
 * it was then. Activating a widget leads back through on_activate to its node, and from there
 * either to a built-in action on the view or window, or to `chosen` with the node's id.
 */
#include "shell/commands/menu.hpp"

#include "shell/ipc_dispatcher.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace varnica::shell::commands {
namespace {

using nlohmann::json;

// Width and height in pixels; an icon of any proportions is scaled to this square.
constexpr int kIconSide = 16;

// The names the page uses, read in both directions: "new" looks up the kind by its text, and
// kind_text finds the text for item_json. Errors use the other wording of MenuNode::kind_name.
constexpr std::array<std::pair<std::string_view, MenuKind>, 6> kKinds = {{
    {"Menu", MenuKind::Menu},
    {"Submenu", MenuKind::Submenu},
    {"MenuItem", MenuKind::Normal},
    {"Check", MenuKind::Check},
    {"Icon", MenuKind::Icon},
    {"Separator", MenuKind::Separator},
}};

std::string_view kind_text(MenuKind kind) {
  for (const auto& [text, k] : kKinds)
    if (k == kind) return text;
  return "";
}

// The other kinds have an `items` list too, but insert_items refuses to fill it.
bool holds_items(const MenuNode& node) {
  return node.kind == MenuKind::Menu || node.kind == MenuKind::Submenu;
}

// "submenu 4", as errors name a node.
std::string named(const MenuNode& node) {
  return fmt::format("{} {}", node.kind_name(), node.rid);
}

// The one shape in which the page sees a node in the answers of "items", "get" and "remove_at".
json item_json(const MenuNode& node) {
  return {{"rid", node.rid}, {"id", node.id}, {"kind", kind_text(node.kind)}};
}

// True iff `inner` is `outer` or lies anywhere below it.
bool reaches(const MenuNode& outer, const MenuNode& inner) {
  // Nodes are compared by address, not by id, as the page may give two nodes the same id. The
  // recursion ends because insert_items keeps the trees free of cycles.
  if (&outer == &inner) return true;
  return std::any_of(outer.items.begin(), outer.items.end(),
                     [&](const auto& child) { return reaches(*child, inner); });
}

// Searches depth first and does not test `menu` itself. A child's whole subtree comes before the
// next sibling, so with items A (holding B) and C the order is A, B, C, and the first match wins
// when ids repeat.
const MenuNode* find_id(const MenuNode& menu, std::string_view id) {
  for (const auto& child : menu.items) {
    if (child->id == id) return child.get();
    if (const MenuNode* below = find_id(*child, id)) return below;
  }
  return nullptr;
}

Result<std::shared_ptr<MenuNode>> node_arg(const ResourceTable& table, const IpcArgs& args,
                                           std::string_view key = "rid") {
  return table.get<MenuNode>(VARNICA_TRY(rid_arg(args, key)));
}

// The node at "rid", refused when its kind is not among `kinds` (`what` says what it lacks).
Result<std::shared_ptr<MenuNode>> node_of(const ResourceTable& table, const IpcArgs& args,
                                          std::initializer_list<MenuKind> kinds,
                                          std::string_view what) {
  auto node = VARNICA_TRY(node_arg(table, args));
  if (std::find(kinds.begin(), kinds.end(), node->kind) == kinds.end())
    return Error::other(fmt::format("{} has no {}", named(*node), what));
  return node;
}

Result<std::vector<std::shared_ptr<MenuNode>>> items_arg(const ResourceTable& table,
                                                         const IpcArgs& args) {
  const json list = VARNICA_TRY(args.record("items"));
  if (!list.is_array()) return Error::other(args.invalid("items", "expected an array of rids"));
  std::vector<std::shared_ptr<MenuNode>> items;
  for (const auto& entry : list) {
    // Negative numbers and fractions are refused, and numbers beyond 32 bits too, before the
    // conversion to Rid. One bad entry fails the whole list, so callers get either all the nodes
    // or none.
    if (!entry.is_number_unsigned() || entry.get<std::uint64_t>() > UINT32_MAX)
      return Error::other(args.invalid("items", "expected an array of rids"));
    items.push_back(VARNICA_TRY(table.get<MenuNode>(entry.get<Rid>())));
  }
  return items;
}

// The "position" in `menu`: a place between items when `inserting`, else an item's.
Result<std::size_t> position_arg(const IpcArgs& args, const MenuNode& menu, bool inserting) {
  const std::uint64_t position = VARNICA_TRY(args.uint64("position"));
  // For a menu of three items, inserting allows 0 to 3, where 3 is the end, and picking an item
  // allows 0 to 2. In an empty menu no item position is valid.
  if (position >= menu.items.size() + (inserting ? 1 : 0))
    return Error::other(fmt::format("position {} is outside {}, which holds {} items", position,
                                    named(menu), menu.items.size()));
  return static_cast<std::size_t>(position);
}

// Checks each item before inserting any, so a refused list leaves the menu unchanged. `position`
// must already lie within 0 to the number of items. A node may stand in several menus at once,
// since each build gives it widgets of its own.
Result<void> insert_items(MenuNode& menu, const std::vector<std::shared_ptr<MenuNode>>& items,
                          std::size_t position) {
  if (!holds_items(menu)) return Error::other(named(menu) + " holds no items");
  for (const auto& item : items) {
    if (item->kind == MenuKind::Menu)
      return Error::other(named(*item) + " cannot go inside another menu; make it a submenu");
    // Without this a menu could end up inside itself. If submenu 4 holds submenu 5, adding 4 to 5
    // is refused because 4 reaches 5; with such a cycle find_id and build_gtk_menu would not end,
    // and the nodes would keep each other alive.
    if (reaches(*item, menu)) return Error::other(named(*item) + " cannot go inside itself");
  }
  menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(position), items.begin(),
                    items.end());
  return ok();
}

// No value clears the accelerator. A text is parsed only to check it and is stored as the page
// wrote it; build_item parses it again for display. On an error the old one stays.
Result<void> set_accelerator(MenuNode& node, const std::optional<json>& accelerator) {
  if (!accelerator) {
    node.accelerator.reset();
    return ok();
  }
  if (!accelerator->is_string() || !parse_accelerator(accelerator->get<std::string>()))
    return Error::other(
        fmt::format("{} is not an accelerator such as \"CmdOrCtrl+S\"", accelerator->dump()));
  node.accelerator = accelerator->get<std::string>();
  return ok();
}

// The rid comes first because the id is made from it: rid 7 gets the id "7". It is used for the
// ready-made menu, whose nodes need no checks.
std::shared_ptr<MenuNode> add_node(ResourceTable& table, MenuKind kind, std::string text = {}) {
  auto node = std::make_shared<MenuNode>(kind);
  node->rid = table.add(node);
  node->id = std::to_string(node->rid);
  node->text = std::move(text);
  return node;
}

// A new node of `kind` with the options {id, text, enabled, checked, accelerator, icon, items}
// that fit it.
Result<std::shared_ptr<MenuNode>> new_node(ResourceTable& table, MenuKind kind,
                                           const IpcArgs& options) {
  const auto text = VARNICA_TRY(options.optional_text("text"));
  const auto id = VARNICA_TRY(options.optional_text("id"));
  auto items = given_arg(options, "items") ? VARNICA_TRY(items_arg(table, options))
                                           : std::vector<std::shared_ptr<MenuNode>>{};
  // A Menu is a bare container and a separator a line, so text and enabled state do not apply to
  // them. Such options are skipped without an error, whereas items given to a kind that cannot
  // hold them are refused below.
  const bool labelled = kind != MenuKind::Menu && kind != MenuKind::Separator;
  auto node = std::make_shared<MenuNode>(kind);
  if (labelled) node->text = text.value_or("");
  if (labelled && given_arg(options, "enabled"))
    node->enabled = VARNICA_TRY(options.boolean("enabled"));
  if (kind == MenuKind::Check && given_arg(options, "checked"))
    node->checked = VARNICA_TRY(options.boolean("checked"));
  // An absent accelerator passes through as no value and leaves the node without one.
  if (kind == MenuKind::Normal || kind == MenuKind::Check || kind == MenuKind::Icon)
    VARNICA_TRY_VOID(set_accelerator(*node, given_arg(options, "accelerator")));
  if (kind == MenuKind::Icon) node->icon = VARNICA_TRY(image_arg(table, options, "icon"));
  if (!items.empty() && !holds_items(*node))
    return Error::other("only a Menu or Submenu holds items");
  if (!items.empty()) VARNICA_TRY_VOID(insert_items(*node, items, 0));
  // Only a node that passed every check takes a rid.
  node->rid = table.add(node);
  // The page's own id wins; otherwise the rid serves as text, as in add_node.
  node->id = id.value_or(std::to_string(node->rid));
  return node;
}

// The ready-made menu: editing the page, and minimizing, maximizing or closing the window.
std::shared_ptr<MenuNode> default_menu(ResourceTable& table) {
  struct Entry {
    std::string_view text;
    MenuAction action;
    std::string_view accelerator;
  };
  const auto submenu = [&](std::string text, std::initializer_list<Entry> entries) {
    auto menu = add_node(table, MenuKind::Submenu, std::move(text));
    for (const auto& e : entries) {
      // An entry without an action stands for a separator in these lists, so each real entry must
      // carry one.
      if (e.action == MenuAction::None) {
        menu->items.push_back(add_node(table, MenuKind::Separator));
        continue;
      }
      auto item = add_node(table, MenuKind::Normal, std::string(e.text));
      item->action = e.action;
      if (!e.accelerator.empty()) item->accelerator = std::string(e.accelerator);
      menu->items.push_back(item);
    }
    return menu;
  };
  auto menu = add_node(table, MenuKind::Menu);
  // These items carry an action, so on_activate runs it directly and does not report them as
  // chosen. Each node still gets a rid and can be edited like one the page made.
  menu->items.push_back(submenu("Edit", {{"Undo", MenuAction::Undo, "CmdOrCtrl+Z"},
                                         {"Redo", MenuAction::Redo, "CmdOrCtrl+Shift+Z"},
                                         {"", MenuAction::None, ""},
                                         {"Cut", MenuAction::Cut, "CmdOrCtrl+X"},
                                         {"Copy", MenuAction::Copy, "CmdOrCtrl+C"},
                                         {"Paste", MenuAction::Paste, "CmdOrCtrl+V"},
                                         {"Select All", MenuAction::SelectAll, "CmdOrCtrl+A"}}));
  menu->items.push_back(submenu("Window", {{"Minimize", MenuAction::Minimize, ""},
                                           {"Maximize", MenuAction::Maximize, ""},
                                           {"", MenuAction::None, ""},
                                           {"Close Window", MenuAction::Close, ""}}));
  return menu;
}

// Editing actions go to the web view and the rest to the window. `editing` stays null for a window
// action, so a single call takes effect, and a missing view or window makes its actions do
// nothing.
void run_action(MenuAction action, const MenuHost& host) {
  const char* editing = nullptr;
  switch (action) {
    case MenuAction::Undo:
      editing = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case MenuAction::Redo:
      editing = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case MenuAction::Cut:
      editing = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case MenuAction::Copy:
      editing = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case MenuAction::Paste:
      editing = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case MenuAction::SelectAll:
      editing = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    default:
      break;
  }
  if (editing && host.view) webkit_web_view_execute_editing_command(host.view, editing);
  if (!host.window) return;
  if (action == MenuAction::Minimize) gtk_window_iconify(host.window);
  if (action == MenuAction::Maximize) {
    // The entry works as a toggle: on a maximized window it restores the earlier size.
    if (gtk_window_is_maximized(host.window))
      gtk_window_unmaximize(host.window);
    else
      gtk_window_maximize(host.window);
  }
  // This asks the window to close, as its close button would, so a handler of "delete-event" can
  // still refuse.
  if (action == MenuAction::Close) gtk_window_close(host.window);
}

// What a GTK item knows of its node: the node may be dropped while the widget lives.
struct ItemLink {
  std::weak_ptr<MenuNode> node;
  // A plain pointer, so the host has to outlive each widget built for it.
  MenuHost* host;
};

void on_activate(GtkMenuItem* widget, gpointer data) {
  const auto* link = static_cast<ItemLink*>(data);
  // The strong reference keeps the node alive through the host callbacks below, even if one of
  // them drops it from the table.
  const auto node = link->node.lock();
  if (!node) return;
  // GTK has flipped the mark before this handler runs, so the widget holds the new state and the
  // node takes it over. A check item then goes on to report its choice like other items.
  if (node->kind == MenuKind::Check) {
    node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    link->host->changed();
  }
  if (node->action != MenuAction::None)
    run_action(node->action, *link->host);
  else
    link->host->chosen(node->id);
}

GtkWidget* build_item(const std::shared_ptr<MenuNode>& node, MenuHost& host) {
  // A separator has no label and cannot be chosen, so it needs none of the wiring below.
  if (node->kind == MenuKind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  // The label is built by hand so that it can share a box with an icon and show the accelerator's
  // keys at the end of the row.
  GtkWidget* label = gtk_accel_label_new(node->text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  if (node->kind == MenuKind::Check) {
    item = gtk_check_menu_item_new();
    // Set before the item listens: setting it activates the item.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
  } else {
    item = gtk_menu_item_new();
  }
  if (node->kind == MenuKind::Icon && node->icon) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GBytes* bytes = g_bytes_new(node->icon->rgba().data(), node->icon->rgba().size());
    GdkPixbuf* full = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(node->icon->width()),
        static_cast<int>(node->icon->height()), static_cast<int>(node->icon->width() * 4));
    // Each object made here is held by the next one, the pixbuf by the image widget in the end, so
    // the local references can go at once.
    g_bytes_unref(bytes);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, kIconSide, kIconSide, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(small));
    g_object_unref(small);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
  } else {
    gtk_container_add(GTK_CONTAINER(item), label);
  }
  gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
  if (node->accelerator) {
    // This only draws the key text. No key binding is made here, so pressing the keys does not
    // activate the item through this widget.
    if (auto accel = parse_accelerator(*node->accelerator))
      gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accel->key,
                                static_cast<GdkModifierType>(accel->modifiers));
  }
  gtk_widget_set_sensitive(item, node->enabled);
  // Opening a submenu is not a choice, so it gets no activate handler. Its items are built by
  // recursion; a Menu cannot turn up here as a child, as insert_items refuses it.
  if (node->kind == MenuKind::Submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_gtk_menu(*node, host));
  } else {
    // The signal connection owns the ItemLink: GLib calls the deleter when the handler is
    // disconnected or the item is finalized.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate), new ItemLink{node, &host},
        [](gpointer data, GClosure*) { delete static_cast<ItemLink*>(data); }, GConnectFlags{});
  }
  return item;
}

// Shows `menu` over the window at `at` (window coordinates) or at the pointer.
Result<void> popup(MenuHost& host, const MenuNode& menu, std::optional<GdkRectangle> at) {
  // The GDK window exists only once the GTK window has been realized, so both it and the
  // visibility are tested.
  GdkWindow* surface = host.window ? gtk_widget_get_window(GTK_WIDGET(host.window)) : nullptr;
  if (!surface || !gtk_widget_get_visible(GTK_WIDGET(host.window)))
    return Error::other("the window is not shown, so no menu can pop up over it");
  GdkDevice* pointer =
      gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(surface)));
  // One pixel at the window's top left corner, used as it is when there is neither a given place
  // nor a pointer device.
  GdkRectangle rect{0, 0, 1, 1};
  if (at)
    rect = *at;
  else if (pointer)
    gdk_window_get_device_position(surface, pointer, &rect.x, &rect.y, nullptr);
  GtkWidget* widget = build_gtk_menu(menu, host);
  // A new widget's reference is floating. Taking it over keeps the menu alive until the idle
  // callback, or the failure path below, releases it.
  g_object_ref_sink(widget);
  gtk_menu_attach_to_widget(GTK_MENU(widget), GTK_WIDGET(host.window), nullptr);
  // Dropped once the loop is idle again: a chosen item is activated after the menu closes.
  const gulong closing =
      g_signal_connect(widget, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                         g_idle_add(
                             +[](gpointer data) -> gboolean {
                               // Destroying makes GTK let go of the menu and its items; the unref
                               // after it drops the reference taken when the menu was built.
                               gtk_widget_destroy(GTK_WIDGET(data));
                               g_object_unref(data);
                               return G_SOURCE_REMOVE;
                             },
                             shell);
                       }),
                       nullptr);
  // No input event started this: the pop-up's grab follows a press made for it.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // Freeing the event releases its window, so the event needs a reference of its own.
  trigger->button.window = GDK_WINDOW(g_object_ref(surface));
  trigger->button.send_event = TRUE;
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = 3;
  trigger->button.x = rect.x;
  trigger->button.y = rect.y;
  if (pointer) gdk_event_set_device(trigger, pointer);
  gtk_menu_popup_at_rect(GTK_MENU(widget), surface, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  // The call above returns no result; a menu that is still hidden is how a failed grab shows.
  if (!gtk_widget_get_visible(widget)) {
    // Disconnected first, so that a "deactivate" sent during the destruction cannot schedule a
    // second one.
    g_signal_handler_disconnect(widget, closing);
    gtk_widget_destroy(widget);
    g_object_unref(widget);
    return Error::other("the menu could not take the pointer to pop up");
  }
  return ok();
}

Result<std::optional<GdkRectangle>> popup_place(const IpcArgs& args) {
  const auto at = given_arg(args, "at");
  if (!at) return std::optional<GdkRectangle>{};
  if (!at->is_object() || !at->contains("x") || !at->contains("y") || !(*at)["x"].is_number() ||
      !(*at)["y"].is_number())
    return Error::other(args.invalid("at", "expected {\"x\": number, \"y\": number}"));
  // Fractions are cut toward zero: {"x": 10.7, "y": 20} gives a 1 x 1 rectangle at 10, 20.
  return std::optional<GdkRectangle>(GdkRectangle{static_cast<int>((*at)["x"].get<double>()),
                                                  static_cast<int>((*at)["y"].get<double>()), 1,
                                                  1});
}

// The common end of the commands that change a node and have nothing to report. It must come after
// the change, so that the host sees the new state.
Result<json> done(MenuHost& host) {
  host.changed();
  return json_result(json(nullptr));
}

}  // namespace

std::string_view MenuNode::kind_name() const {
  switch (kind) {
    case MenuKind::Menu:
      return "menu";
    case MenuKind::Submenu:
      return "submenu";
    case MenuKind::Check:
      return "check item";
    case MenuKind::Icon:
      return "icon item";
    case MenuKind::Separator:
      return "separator";
    case MenuKind::Normal:
      break;
  }
  return "menu item";
}

// Splits the text at each '+': the last part is the key, those before it are modifiers in any
// order and case. "CmdOrCtrl+Shift+Z" is read as Control up to the plus at index 9, Shift up to
// the one at 15, and the key z from 16 on. An unknown part makes the whole text invalid.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, unsigned>, 11> kModifiers = {{
      {"ctrl", GDK_CONTROL_MASK},
      {"control", GDK_CONTROL_MASK},
      {"cmdorctrl", GDK_CONTROL_MASK},
      {"commandorcontrol", GDK_CONTROL_MASK},
      {"cmd", GDK_SUPER_MASK},
      {"command", GDK_SUPER_MASK},
      {"super", GDK_SUPER_MASK},
      {"meta", GDK_SUPER_MASK},
      {"alt", GDK_MOD1_MASK},
      {"option", GDK_MOD1_MASK},
      {"shift", GDK_SHIFT_MASK},
  }};
  // Aliases are matched in lower case. Other names go to GDK as spelled, and GDK's names are
  // case-sensitive, so "F5" works and "f5" does not.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kKeys = {{
      {"enter", "Return"},
      {"esc", "Escape"},
      {"space", "space"},
      {"backspace", "BackSpace"},
      {"del", "Delete"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
      {"plus", "plus"},
      {"minus", "minus"},
      {"up", "Up"},
      {"down", "Down"},
      {"comma", "comma"},
  }};
  const auto lower = [](std::string_view s) {
    std::string l(s);
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  };
  Accelerator accel;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    // When no plus is left the length is far too large, and substr cuts it at the end of the text.
    const std::string_view part = text.substr(start, plus - start);
    // Refuses "", "Ctrl+" and "Ctrl++S". The plus key itself has to be written as a word:
    // "Ctrl+plus".
    if (part.empty()) return std::nullopt;
    if (plus == std::string_view::npos) {
      const std::string name = lower(part);
      std::string keysym(part);
      // A single letter is lowered so that "S" and "s" name the same key; Shift counts only when
      // it is written as a modifier.
      if (part.size() == 1) keysym = name;
      for (const auto& [alias, sym] : kKeys)
        if (alias == name) keysym = sym;
      accel.key = gdk_keyval_from_name(keysym.c_str());
      if (accel.key == GDK_KEY_VoidSymbol || accel.key == 0) return std::nullopt;
      return accel;
    }
    const std::string name = lower(part);
    const auto found = std::find_if(kModifiers.begin(), kModifiers.end(),
                                    [&](const auto& m) { return m.first == name; });
    if (found == kModifiers.end()) return std::nullopt;
    accel.modifiers |= found->second;
    start = plus + 1;
  }
}

// The menu is returned with a floating reference for the caller to take: popup does so itself, and
// build_item gives it to the parent item.
GtkWidget* build_gtk_menu(const MenuNode& menu, MenuHost& host) {
  GtkWidget* widget = gtk_menu_new();
  for (const auto& child : menu.items)
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), build_item(child, host));
  // New widgets start hidden. For a GtkMenu this shows the items but not the menu, which appears
  // when it is popped up.
  gtk_widget_show_all(widget);
  return widget;
}

Result<std::shared_ptr<MenuNode>> menu_arg(const ResourceTable& table, const IpcArgs& args,
                                           std::string_view key) {
  auto node = VARNICA_TRY(node_arg(table, args, key));
  if (!holds_items(*node)) return Error::other(named(*node) + " is not a menu or submenu");
  return node;
}

Result<json> menu_command(MenuHost& host, std::string_view command, const IpcArgs& args) {
  ResourceTable& table = host.table;
  using K = MenuKind;
  const std::initializer_list<MenuKind> kLabelled = {K::Submenu, K::Normal, K::Check, K::Icon};
  if (command == "new") {
    const std::string kind_name = VARNICA_TRY(args.text("kind"));
    const auto kind = std::find_if(kKinds.begin(), kKinds.end(),
                                   [&](const auto& k) { return k.first == kind_name; });
    if (kind == kKinds.end())
      return Error::other(
          args.invalid("kind", "expected one of Menu, Submenu, MenuItem, Check, Icon, Separator"));
    // Missing options count as an empty object, so each one takes its default; anything else that
    // is no object is refused.
    const IpcPayload options{given_arg(args, "options").value_or(json::object())};
    if (!options.args.is_object())
      return Error::other(args.invalid("options", "expected an object"));
    const auto node = VARNICA_TRY(new_node(table, kind->second, IpcArgs(args.command(), options)));
    return json_result(json{{"rid", node->rid}, {"id", node->id}});
  }
  if (command == "create_default") {
    const auto node = default_menu(table);
    return json_result(json{{"rid", node->rid}, {"id", node->id}});
  }
  if (command == "append" || command == "prepend" || command == "insert") {
    auto menu = VARNICA_TRY(node_arg(table, args));
    const auto items = VARNICA_TRY(items_arg(table, args));
    // Append starts from the current size and prepend from 0; only "insert" reads a position. That
    // the node can hold items is checked by insert_items.
    std::size_t position = command == "append" ? menu->items.size() : 0;
    if (command == "insert") position = VARNICA_TRY(position_arg(args, *menu, true));
    VARNICA_TRY_VOID(insert_items(*menu, items, position));
    return done(host);
  }
  if (command == "remove" || command == "remove_at") {
    auto menu = VARNICA_TRY(menu_arg(table, args, "rid"));
    auto at = menu->items.begin();
    if (command == "remove") {
      const auto item = VARNICA_TRY(node_arg(table, args, "item"));
      // Compares the node itself and looks only at direct children, so an item inside a submenu
      // has to be removed from that submenu. If the node stands there twice, the first place is
      // removed.
      at = std::find(menu->items.begin(), menu->items.end(), item);
      if (at == menu->items.end())
        return Error::other(fmt::format("{} is not in {}", named(*item), named(*menu)));
    } else {
      at += static_cast<std::ptrdiff_t>(VARNICA_TRY(position_arg(args, *menu, false)));
    }
    // Read before the erase, which makes `at` invalid.
    const json removed = item_json(**at);
    menu->items.erase(at);
    host.changed();
    return json_result(command == "remove" ? json(nullptr) : removed);
  }
  if (command == "items") {
    const auto menu = VARNICA_TRY(menu_arg(table, args, "rid"));
    json items = json::array();
    for (const auto& child : menu->items) items.push_back(item_json(*child));
    return json_result(std::move(items));
  }
  if (command == "get") {
    const auto menu = VARNICA_TRY(menu_arg(table, args, "rid"));
    // An id that is found nowhere in the menu or its submenus is no error and answers null.
    const MenuNode* found = find_id(*menu, VARNICA_TRY(args.text("id")));
    return json_result(found ? item_json(*found) : json(nullptr));
  }
  if (command == "text" || command == "set_text") {
    auto node = VARNICA_TRY(node_of(table, args, kLabelled, "text"));
    // The reading form returns before `done`, so the host is told of real edits only. The pairs of
    // commands below follow the same pattern.
    if (command == "text") return json_result(json(node->text));
    node->text = VARNICA_TRY(args.text("text"));
    return done(host);
  }
  if (command == "is_enabled" || command == "set_enabled") {
    auto node = VARNICA_TRY(node_of(table, args, kLabelled, "enabled state"));
    if (command == "is_enabled") return json_result(json(node->enabled));
    node->enabled = VARNICA_TRY(args.boolean("enabled"));
    return done(host);
  }
  if (command == "is_checked" || command == "set_checked") {
    auto node = VARNICA_TRY(node_of(table, args, {K::Check}, "check mark"));
    if (command == "is_checked") return json_result(json(node->checked));
    node->checked = VARNICA_TRY(args.boolean("checked"));
    return done(host);
  }
  if (command == "set_accelerator") {
    auto node = VARNICA_TRY(node_of(table, args, {K::Normal, K::Check, K::Icon}, "accelerator"));
    VARNICA_TRY_VOID(set_accelerator(*node, given_arg(args, "accelerator")));
    return done(host);
  }
  if (command == "set_icon") {
    auto node = VARNICA_TRY(node_of(table, args, {K::Icon}, "icon"));
    // An absent or null icon gives a null pointer, which takes the picture off the item.
    node->icon = VARNICA_TRY(image_arg(table, args, "icon"));
    return done(host);
  }
  if (command == "popup") {
    const auto menu = VARNICA_TRY(menu_arg(table, args, "rid"));
    // Showing a menu changes no node, so the host's `changed` is not called. The answer is sent as
    // soon as the menu is up; the choice comes later through `chosen`.
    VARNICA_TRY_VOID(popup(host, *menu, VARNICA_TRY(popup_place(args))));
    return json_result(json(nullptr));
  }
  if (command == "set_as_window_menu")
    return Error::other(
        "The window has no menu bar: its page draws the title bar itself, and a bar above the "
        "page would sit outside it");
  if (command == "set_as_app_menu")
    return Error::other("There is no application-wide menu bar on Linux; show the menu with popup");
  if (command == "set_as_help_menu_for_nsapp" || command == "set_as_windows_menu_for_nsapp") {
    // They name a submenu's role in a system-wide menu bar, which Linux desktops lack: nothing
    // is lost by doing nothing.
    auto node = VARNICA_TRY(node_arg(table, args));
    if (node->kind != K::Submenu) return Error::other(named(*node) + " is not a submenu");
    return json_result(json(nullptr));
  }
  return Error::other(command_not_found_text(args.command()));
}

}  // namespace varnica::shell::commands
