// Images, menus and tray icons that the window's page makes, in the real program on a private
// X display: made and read back, shown (a menu popped up over the window, a tray icon on the
// session bus as a panel sees it), chosen by the user, and closed.
#include "support/desktop_window_fixture.hpp"
#include "support/http_client.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

namespace varnica {
namespace {

using nlohmann::json;
using test::DrivenWindow;
using test::TempDir;

// Calls a command from the page: {"ok": ..., "value" or "error": ...}.
struct Page {
  test::WebDriverSession& driver;
  json call(const std::string& name, const json& args) {
    return driver.execute_async(test::kInvoke, json::array({name, args}));
  }
  // The value of a call that must succeed.
  json value(const std::string& name, const json& args) {
    const json answer = call(name, args);
    EXPECT_EQ(answer["ok"], true) << name << " " << args << " " << answer;
    return answer["value"];
  }
  // The rid of a new menu node.
  json node(const std::string& kind, const json& options) {
    return value("plugin:menu|new", {{"kind", kind}, {"options", options}})["rid"];
  }
  // The ids the page has heard of in "menu-event" so far.
  void listen() {
    driver.execute(
        "window.__chosen = []; window.__VARNICA_SHELL__.listen('menu-event', id => "
        "window.__chosen.push(id)); return true;");
  }
  void wait_chosen(const json& ids) {
    test::wait_page(driver, "menu items chosen: " + ids.dump(), "return window.__chosen;",
                    json::array(), ids);
  }
};

json png_bytes(const std::filesystem::path& file) {
  const std::string bytes = test::read_file(file);
  return json(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

struct Refusal {
  std::string command;
  json args;
  std::string text;
};

void expect_refused(Page& page, const std::vector<Refusal>& refusals) {
  for (const auto& r : refusals) {
    const json answer = page.call(r.command, r.args);
    EXPECT_EQ(answer["ok"], false) << r.command << " " << answer;
    EXPECT_NE(answer.dump().find(r.text), std::string::npos) << r.command << " " << answer;
  }
}

TEST(DesktopResources, PageMakesImagesAndMenusChoosesAnItemAndClosesThem) {
  DrivenWindow w;
  auto& [x, home, data, port, origin, driver, app] = w;
  test::visible_window(x, app);
  Page page{driver};
  TempDir pictures;
  test::write_solid_image(pictures / "blue.png", 5, 4, {20, 40, 230});

  const json image =
      page.value("plugin:image|from_bytes", {{"bytes", png_bytes(pictures / "blue.png")}});
  EXPECT_EQ(page.value("plugin:image|size", {{"rid", image}}), (json{{"width", 5}, {"height", 4}}));
  const json rgba = page.value("plugin:image|rgba", {{"rid", image}});
  ASSERT_EQ(rgba.size(), 80u);
  EXPECT_EQ(json(std::vector<json>(rgba.begin(), rgba.begin() + 4)), json({20, 40, 230, 255}));
  // A file is read only once its folder is one the window may show.
  const std::string path = (pictures / "blue.png").string();
  expect_refused(page, {{"plugin:image|from_path",
                         {{"path", path}},
                         path + " lies outside the folders the window may read"}});
  const auto added = test::HttpClient(port).post(
      "/api/directories", json{{"path", pictures.path().string()}, {"auto_tag", false}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  app.wait_until("the watched picture read by path", [&] {
    return page.call("plugin:image|from_path", {{"path", path}})["ok"] == true;
  });

  const json grid = page.node("Check", {{"id", "grid"}, {"text", "Grid"}});
  const json picture = page.node("Icon", {{"id", "picture"}, {"text", "Picture"}, {"icon", image}});
  const json quit =
      page.node("MenuItem", {{"id", "quit"}, {"text", "Quit"}, {"accelerator", "CmdOrCtrl+Q"}});
  const json menu = page.node("Menu", {{"items", {grid, picture, quit}}});
  EXPECT_EQ(page.value("plugin:menu|set_text", {{"rid", quit}, {"text", "Leave"}}), nullptr);
  EXPECT_EQ(page.value("plugin:menu|text", {{"rid", quit}}), "Leave");
  json ids = json::array();
  for (const auto& item : page.value("plugin:menu|items", {{"rid", menu}}))
    ids.push_back(item["id"]);
  EXPECT_EQ(ids, json({"grid", "picture", "quit"}));

  // Popped up at the pointer and chosen from the keyboard: the check item flips and the page
  // hears of it.
  page.listen();
  ASSERT_EQ(page.value("plugin:menu|popup", {{"rid", menu}}), nullptr);
  app.wait_until("the first item chosen from the menu", [&] {
    (void)x.run({"xdotool", "key", "--delay", "50", "Down", "Return"});
    return driver.execute("return window.__chosen.length;") != 0;
  });
  page.wait_chosen(json({"grid"}));
  EXPECT_EQ(page.value("plugin:menu|is_checked", {{"rid", grid}}), true);

  EXPECT_EQ(page.value("plugin:resources|close", {{"rid", grid}}), nullptr);
  EXPECT_EQ(page.value("plugin:resources|close", {{"rid", image}}), nullptr);
  const std::string gone = "does not exist: it was closed or never made";
  expect_refused(page, {
                           {"plugin:menu|is_checked", {{"rid", grid}}, gone},
                           {"plugin:image|size", {{"rid", image}}, gone},
                           {"plugin:resources|close", {{"rid", image}}, gone},
                           {"plugin:menu|set_as_window_menu", {{"rid", menu}}, "has no menu bar"},
                           {"plugin:menu|popup", {{"rid", quit}}, "is not a menu or submenu"},
                       });
  // The menu still holds what the page let go of.
  EXPECT_EQ(page.value("plugin:menu|items", {{"rid", menu}}).size(), 3u);

  // The default menu's items act on the window themselves.
  const json defaults = page.value("plugin:menu|create_default", json::object());
  ASSERT_EQ(page.value("plugin:menu|popup", {{"rid", defaults["rid"]}}), nullptr);
  const std::string pid = std::to_string(driver.program_pid());
  app.wait_until("the default menu shown beside the window", [&] {
    const std::string windows = x.run({"xdotool", "search", "--onlyvisible", "--pid", pid}).second;
    return std::count(windows.begin(), windows.end(), '\n') >= 1;
  });
  // Down to "Window", into it, and its first item: "Minimize".
  ASSERT_EQ(x.run({"xdotool", "key", "--delay", "100", "Down", "Down", "Right", "Return"}).first,
            0);
  app.wait_until("the window minimized from the default menu", [&] {
    return page.call("plugin:window|is_minimized", json::object())["value"] == true;
  });
}

// Prints the page's tray icon at the bus path as a panel sees it, as JSON: its properties and
// its menu's labels ("[x] " before a ticked one); given a label too, clicks that item first.
constexpr const char* kPageTray = R"PY(
import dbus, json, sys
bus = dbus.SessionBus()
daemon = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus', introspect=False)
path = sys.argv[2]
for name in [n for n in bus.list_names() if n.startswith(':')]:
    if daemon.GetConnectionUnixProcessID(name, dbus_interface='org.freedesktop.DBus') != int(sys.argv[1]):
        continue
    try:
        item = bus.get_object(name, path, introspect=False)
        props = item.GetAll('org.kde.StatusNotifierItem',
                            dbus_interface='org.freedesktop.DBus.Properties')
        menu = bus.get_object(name, path + '/Menu', introspect=False)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature='s'),
                                   dbus_interface='com.canonical.dbusmenu')
    except dbus.DBusException:
        continue
    labels = []
    for item_id, p, _ in layout[2]:
        label = str(p.get('label', ''))
        if len(sys.argv) > 3 and label == sys.argv[3]:
            menu.Event(item_id, 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface='com.canonical.dbusmenu')
        labels.append(('[x] ' if p.get('toggle-state') == 1 else '') + label)
    shown = {k: str(props[k]) for k in ('Title', 'Status', 'IconName', 'IconThemePath')}
    print(json.dumps(dict(shown, menu=labels)))
)PY";

TEST(DesktopResources, PageMakesATrayIconShowsItOnTheBusAndRemovesIt) {
  DrivenWindow w;
  auto& [x, home, data, port, origin, driver, app] = w;
  test::visible_window(x, app);
  Page page{driver};
  TempDir pictures, icons;
  test::write_solid_image(pictures / "blue.png", 5, 4, {20, 40, 230});
  const json image =
      page.value("plugin:image|from_bytes", {{"bytes", png_bytes(pictures / "blue.png")}});
  const json open = page.node("MenuItem", {{"id", "open"}, {"text", "Open"}});
  const json grid = page.node("Check", {{"id", "grid"}, {"text", "Grid"}});
  const json menu = page.node("Menu", {{"items", {open, grid}}});
  const json made = page.value("plugin:tray|new", {{"options",
                                                    {{"id", "page-tray"},
                                                     {"icon", image},
                                                     {"menu", menu},
                                                     {"tooltip", "Page tray"},
                                                     {"tempDirPath", icons.path().string()}}}});
  ASSERT_EQ(made["id"], "page-tray") << made;
  const json rid = made["rid"];
  const std::string bus_path = "/org/ayatana/NotificationItem/varnica_tray_" + rid.dump();
  const auto tray = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> command = {"/usr/bin/python3", "-c", kPageTray,
                                        std::to_string(driver.program_pid()), bus_path};
    command.insert(command.end(), extra.begin(), extra.end());
    const std::string out = x.run(command).second;
    return out.empty() ? json(nullptr) : json::parse(out);
  };
  const auto wait_tray = [&](const std::string& what, const std::string& key, const json& want) {
    json last;
    app.wait_until(
        what,
        [&] {
          last = tray();
          return last.is_object() && last[key] == want;
        },
        [&] { return last.dump(); });
    return last;
  };
  const json shown = wait_tray("the page's tray on the bus", "Title", "Page tray");
  EXPECT_EQ(shown["Status"], "Active");
  EXPECT_EQ(shown["menu"], json({"Open", "Grid"}));
  // The picture lies in a private folder under the one the page named.
  const std::filesystem::path folder = shown["IconThemePath"].get<std::string>();
  EXPECT_EQ(folder.parent_path(), icons.path()) << folder;
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const auto picture = test::read_image(folder / (shown["IconName"].get<std::string>() + ".png"));
  EXPECT_EQ(std::pair(picture.width, picture.height), std::pair(5, 4));

  EXPECT_EQ(page.value("plugin:tray|get_by_id", {{"id", "page-tray"}}), rid);
  EXPECT_EQ(page.value("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Renamed"}}), nullptr);
  EXPECT_EQ(page.value("plugin:menu|set_text", {{"rid", open}, {"text", "Show"}}), nullptr);
  wait_tray("the tooltip and item text changed", "menu", json({"Show", "Grid"}));
  EXPECT_EQ(tray()["Title"], "Renamed");

  page.listen();
  tray({"Grid"});
  page.wait_chosen(json({"grid"}));
  EXPECT_EQ(page.value("plugin:menu|is_checked", {{"rid", grid}}), true);
  wait_tray("the ticked item shown ticked", "menu", json({"Show", "[x] Grid"}));

  EXPECT_EQ(page.value("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}}), nullptr);
  wait_tray("the tray hidden", "Status", "Passive");
  EXPECT_EQ(page.value("plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}),
            nullptr);
  expect_refused(
      page,
      {
          {"plugin:tray|new",
           {{"options", {{"id", "page-tray"}}}},
           "a tray icon with id page-tray already exists"},
          {"plugin:tray|set_show_menu_on_left_click",
           {{"rid", rid}, {"onLeft", false}},
           "always opens the menu on a left click"},
          {"plugin:tray|set_temp_dir_path",
           {{"rid", rid}, {"path", "relative/icons"}},
           "must be an existing absolute folder"},
          {"plugin:tray|set_menu", {{"rid", rid}, {"menu", open}}, "is not a menu or submenu"},
      });

  EXPECT_EQ(page.value("plugin:tray|remove_by_id", {{"id", "page-tray"}}), nullptr);
  EXPECT_EQ(page.value("plugin:tray|get_by_id", {{"id", "page-tray"}}), nullptr);
  app.wait_until("the page's tray gone from the bus", [&] { return tray().is_null(); });
  EXPECT_FALSE(std::filesystem::exists(folder));
  expect_refused(page, {{"plugin:tray|set_title",
                         {{"rid", rid}, {"title", "x"}},
                         "does not exist: it was closed or never made"}});
}

}  // namespace
}  // namespace varnica
