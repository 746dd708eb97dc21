// Tray icons the window's page makes, through libayatana-appindicator beside the program's
// own (which these never touch). A tray's picture from an image resource is written as a PNG
// into a private folder (mode 0700, made under the system's temp folder or a folder the page
// names) for the indicator's host to read. Main thread only, as the resource table.
#pragma once
#include "shell/commands/menu.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;

namespace varnica::shell::commands {

class TrayIcon final : public Resource {
 public:
  static constexpr std::string_view kKindName = "tray icon";
  TrayIcon(Rid rid, std::string id);
  ~TrayIcon() override;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;
  std::string_view kind_name() const override { return kKindName; }

  Rid rid() const { return rid_; }
  const std::string& id() const { return id_; }
  // Shows `menu`'s items (an empty menu for nothing), built anew from its tree.
  void show_menu(std::shared_ptr<MenuNode> menu, MenuHost& host);
  void rebuild_menu(MenuHost& host) { show_menu(menu_, host); }
  // Shows `image`, or the generic picture for nothing.
  Result<void> show_icon(std::shared_ptr<Image> image);
  // Later pictures go into a private folder under `base` (the system's temp folder when empty).
  Result<void> set_temp_base(std::filesystem::path base);
  void set_title(const std::string& title);
  void set_tooltip(const std::string& tooltip);
  void set_visible(bool visible);

 private:
  void drop_files();

  Rid rid_;
  std::string id_;
  AppIndicator* indicator_;
  std::shared_ptr<MenuNode> menu_;
  std::shared_ptr<Image> icon_;
  std::filesystem::path base_;
  std::filesystem::path folder_;  // made on the first picture
  std::filesystem::path icon_file_;
  unsigned serial_ = 0;  // a new file name per picture: hosts keep a name's picture
};

// The page's trays, by rid in the table and by the id the page gave.
struct TrayHost {
  MenuHost& menus;
  std::vector<std::weak_ptr<TrayIcon>> trays;

  // Every tray shows its menu's items as they are now.
  void rebuild_menus();
};

// One command of the tray group ("new", "set_menu", ...).
Result<nlohmann::json> tray_command(TrayHost& host, std::string_view command, const IpcArgs& args);

}  // namespace varnica::shell::commands
