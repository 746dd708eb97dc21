/*
 * Makes and changes the page's tray icons. A command either finds its tray by the page's id or
 * looks up its rid in the resource table, then calls the tray object, which drives the indicator
 * and owns the picture files on disk. The tray host holds weak references, so a tray disappears
 * once the table and other owners let go of it. Menus are rebuilt from their stored tree whenever
 * their items change.
 */
#include "shell/commands/tray.hpp"

#include "shell/ipc_dispatcher.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cstdlib>

namespace varnica::shell::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kGenericIcon = "image-x-generic";

// A null pointer in a successful result means that no menu was asked for; a bad menu argument is
// an error instead.
Result<std::shared_ptr<MenuNode>> tray_menu_arg(const ResourceTable& table, const IpcArgs& args) {
  if (!given_arg(args, "menu")) return std::shared_ptr<MenuNode>();
  return menu_arg(table, args, "menu");
}

// An absent key gives an empty path, which later selects the system's temp folder. An empty text
// is not the same: it is not absolute and is refused.
Result<fs::path> temp_base_arg(const IpcArgs& args, std::string_view key) {
  const auto path = VARNICA_TRY(args.optional_text(key));
  if (!path) return fs::path();
  std::error_code ec;
  if (!fs::path(*path).is_absolute() || !fs::is_directory(*path, ec))
    return Error::other("the tray's temp folder must be an existing absolute folder: " + *path);
  return fs::path(*path);
}

// Trays already destroyed fail to lock and are skipped, so their ids can be used again.
std::shared_ptr<TrayIcon> find_id(TrayHost& host, std::string_view id) {
  for (const auto& weak : host.trays)
    if (auto tray = weak.lock(); tray && tray->id() == id) return tray;
  return nullptr;
}

Result<json> make_tray(TrayHost& host, const IpcArgs& args) {
  ResourceTable& table = host.menus.table;
  // The nested options object is wrapped as a payload of its own, so the same argument readers
  // work on it.
  const IpcPayload payload{given_arg(args, "options").value_or(json::object())};
  if (!payload.args.is_object()) return Error::other(args.invalid("options", "expected an object"));
  const IpcArgs options(args.command(), payload);
  // The tray needs its rid at construction, before it is in the table. The add() below must hand
  // out this same number, so nothing may be added in between.
  const Rid rid = table.next_rid();
  // Without an id from the page the rid's digits serve: the tray with rid 7 gets the id "7".
  const std::string id = VARNICA_TRY(options.optional_text("id")).value_or(std::to_string(rid));
  if (find_id(host, id)) return Error::other("a tray icon with id " + id + " already exists");
  // Everything is checked before the icon appears.
  auto icon = VARNICA_TRY(image_arg(table, options, "icon"));
  auto menu = VARNICA_TRY(tray_menu_arg(table, options));
  auto base = VARNICA_TRY(temp_base_arg(options, "tempDirPath"));
  const auto tooltip = VARNICA_TRY(options.optional_text("tooltip"));
  const auto title = VARNICA_TRY(options.optional_text("title"));
  auto tray = std::make_shared<TrayIcon>(rid, id);
  // The base comes before the picture; otherwise the folder would first be made in the default
  // place and then moved. If either step fails, the early return destroys the tray and so hides
  // its icon.
  VARNICA_TRY_VOID(tray->set_temp_base(std::move(base)));
  VARNICA_TRY_VOID(tray->show_icon(std::move(icon)));
  tray->show_menu(std::move(menu), host.menus);
  if (tooltip) tray->set_tooltip(*tooltip);
  if (title) tray->set_title(*title);
  table.add(tray);
  // Registered last, once nothing can fail any more. The table owns the tray, this list merely
  // finds it.
  host.trays.push_back(tray);
  return json_result(json{{"rid", rid}, {"id", id}});
}

}  // namespace

TrayIcon::TrayIcon(Rid rid, std::string id)
    : rid_(rid),
      id_(std::move(id)),
      // The bus object's name: unique in the process, and only characters a path may hold.
      indicator_(app_indicator_new(fmt::format("varnica_tray_{}", rid).c_str(), kGenericIcon,
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS)) {
  // A new indicator starts passive, which means hidden.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// Hides the icon before releasing the indicator and deletes the files last, as the indicator's
// host may read them while the icon shows.
TrayIcon::~TrayIcon() {
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  drop_files();
}

// Clearing both paths makes the next picture start with a fresh folder. Errors while deleting are
// ignored.
void TrayIcon::drop_files() {
  std::error_code ec;
  if (!folder_.empty()) fs::remove_all(folder_, ec);
  folder_.clear();
  icon_file_.clear();
}

// Keeps the tree as well as showing it, because rebuild_menu() passes the same tree in again after
// a change.
void TrayIcon::show_menu(std::shared_ptr<MenuNode> menu, MenuHost& host) {
  menu_ = std::move(menu);
  // An indicator needs a menu to be shown, so having none is expressed as an empty one.
  GtkWidget* widget = menu_ ? build_gtk_menu(*menu_, host) : gtk_menu_new();
  gtk_widget_show_all(widget);
  app_indicator_set_menu(indicator_, GTK_MENU(widget));
}

// Writes the new picture and points the indicator at it before the old file goes. If making the
// folder or saving fails, the previous picture and its file stay in use.
Result<void> TrayIcon::show_icon(std::shared_ptr<Image> image) {
  if (!image) {
    // Switches to the generic picture first, so the indicator no longer names a file when the
    // folder is deleted.
    app_indicator_set_icon_full(indicator_, kGenericIcon, id_.c_str());
    drop_files();
    icon_.reset();
    return ok();
  }
  if (folder_.empty()) {
    const fs::path base = base_.empty() ? fs::path(g_get_tmp_dir()) : base_;
    std::string pattern = (base / "varnica-tray-XXXXXX").string();
    // mkdtemp replaces the six X in place, so `pattern` then holds the real folder name.
    if (!mkdtemp(pattern.data()))
      return Error::io("cannot make a private folder in " + base.string() +
                       " for the tray's picture");
    folder_ = pattern;
  }
  // Counts up per picture: "icon-1", then "icon-2". The indicator gets the name without ".png" and
  // finds it through the theme path.
  const std::string name = fmt::format("icon-{}", ++serial_);
  const fs::path file = folder_ / (name + ".png");
  VARNICA_TRY_VOID(save_png(*image, file));
  app_indicator_set_icon_theme_path(indicator_, folder_.c_str());
  app_indicator_set_icon_full(indicator_, name.c_str(), id_.c_str());
  std::error_code ec;
  if (!icon_file_.empty()) fs::remove(icon_file_, ec);
  icon_file_ = file;
  icon_ = std::move(image);
  return ok();
}

Result<void> TrayIcon::set_temp_base(fs::path base) {
  base_ = std::move(base);
  // The picture shown moves along.
  drop_files();
  // drop_files() emptied the folder path, so this makes a new folder under the new base. With no
  // picture set, the folder waits for the first one.
  return icon_ ? show_icon(icon_) : ok();
}

// The title becomes the label beside the icon; the second text is the guide for the label's width,
// here the label itself.
void TrayIcon::set_title(const std::string& title) {
  app_indicator_set_label(indicator_, title.c_str(), title.c_str());
}

// The tooltip goes into the indicator's title property, not into the label that set_title() uses.
void TrayIcon::set_tooltip(const std::string& tooltip) {
  app_indicator_set_title(indicator_, tooltip.c_str());
}

void TrayIcon::set_visible(bool visible) {
  app_indicator_set_status(indicator_,
                           visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

void TrayHost::rebuild_menus() {
  // Closed trays are swept out here, so the list does not keep dead entries forever.
  std::erase_if(trays, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : trays)
    if (auto tray = weak.lock()) tray->rebuild_menu(menus);
}

Result<json> tray_command(TrayHost& host, std::string_view command, const IpcArgs& args) {
  ResourceTable& table = host.menus.table;
  if (command == "new") return make_tray(host, args);
  // These two carry an id rather than a rid, so they come before the rid lookup. An unknown id
  // gives null for the first and an error for the second.
  if (command == "get_by_id" || command == "remove_by_id") {
    const std::string id = VARNICA_TRY(args.text("id"));
    const auto tray = find_id(host, id);
    if (command == "get_by_id") return json_result(tray ? json(tray->rid()) : json(nullptr));
    if (!tray) return Error::other("no tray icon has the id " + id);
    // Gives up the table's share; the local pointer keeps the tray alive until the return, when
    // the icon goes if nothing else holds it.
    VARNICA_TRY_VOID(table.close(tray->rid()));
    return json_result(json(nullptr));
  }
  // The rid is checked before the command's name, so an unknown command with a bad rid reports the
  // rid.
  const auto tray = VARNICA_TRY(table.get<TrayIcon>(VARNICA_TRY(rid_arg(args))));
  if (command == "set_icon") {
    VARNICA_TRY_VOID(tray->show_icon(VARNICA_TRY(image_arg(table, args, "icon"))));
  } else if (command == "set_menu") {
    tray->show_menu(VARNICA_TRY(tray_menu_arg(table, args)), host.menus);
  } else if (command == "set_temp_dir_path") {
    VARNICA_TRY_VOID(tray->set_temp_base(VARNICA_TRY(temp_base_arg(args, "path"))));
  } else if (command == "set_title") {
    // A missing title clears the label.
    tray->set_title(VARNICA_TRY(args.optional_text("title")).value_or(""));
  } else if (command == "set_tooltip") {
    tray->set_tooltip(VARNICA_TRY(args.optional_text("tooltip")).value_or(""));
  } else if (command == "set_visible") {
    tray->set_visible(VARNICA_TRY(args.boolean("visible")));
  } else if (command == "set_icon_as_template") {
    // A template picture is recoloured by a menu bar that has one; Linux trays show it as is.
    (void)VARNICA_TRY(args.boolean("asTemplate"));
  } else if (command == "set_show_menu_on_left_click") {
    // Asking for the behaviour the desktop already has succeeds without doing anything; asking to
    // turn it off is an error.
    if (!VARNICA_TRY(args.boolean("onLeft")))
      return Error::other(
          "The tray on this desktop always opens the menu on a left click; the panel decides it");
  } else {
    return Error::other(command_not_found_text(args.command()));
  }
  return json_result(json(nullptr));
}

}  // namespace varnica::shell::commands
