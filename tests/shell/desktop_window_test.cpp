// The real program in its window on a private X display, its page driven over WebDriver: the
// window, the page's commands and their refusal to other origins, hiding to the tray on a
// close, the hand-over of a later launch, and the orderly end on SIGTERM.
#include "support/desktop_window_fixture.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/image_fixture.hpp"
#include "support/media_clips.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/x_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <future>
#include <sstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace varnica {
namespace {

using nlohmann::json;
using test::DrivenWindow;
using test::kInvoke;
using test::TempDir;
using test::until_ok;
using test::visible_window;
using test::wait_for_page;
using test::wait_page;
using test::WebDriverSession;
using test::window_env;

// How many times the program ran its stop phase, by its output so far.
long stop_phases(const test::ProgramRun& app) {
  return std::count_if(app.lines().begin(), app.lines().end(), [](const std::string& l) {
    return l.find("[Shutdown] Stop phase done") != std::string::npos;
  });
}

void wait_hidden(const test::XSession& x, test::ProgramRun& app) {
  app.wait_until("unmapped window", [&] {
    return x.run({"xdotool", "search", "--onlyvisible", "--name", "^Varnica$"}).first != 0;
  });
}

// Posts a call straight to the message handler, as a page without the shell object could.
constexpr const char* kPostRaw =
    "const done = arguments[arguments.length - 1];"
    "window.webkit.messageHandlers.varnica.postMessage(JSON.stringify({cmd: arguments[0], "
    "args: {}})).then(r => done(JSON.parse(r)), e => done({ok: false, value: String(e)}));";

// Clicks the first element of the selector whose text is exactly the given one.
constexpr const char* kClick =
    "const b = [...document.querySelectorAll(arguments[0])].find(e => e.textContent.trim() === "
    "arguments[1]); if (b) b.click(); return !!b;";

// The width and height in a PNG file's header; zeros when it is not one.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::filesystem::path& file) {
  const std::string bytes = test::read_file(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  const auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {word(16), word(20)};
}

TEST(DesktopWindow, PageCallsItsCommandsAndOtherOriginsAreRefused) {
  // The file manager's stand-in notes what it is asked to open.
  TempDir shims;
  const auto opened = shims / "opened";
  test::write_file(shims / "xdg-open", "#!/bin/sh\necho \"$1\" >> " + opened.string() + "\n");
  std::filesystem::permissions(shims / "xdg-open", std::filesystem::perms::owner_all);
  DrivenWindow w({}, {{"PATH", shims.path().string() + ":" + std::getenv("PATH")}});
  auto& [x, home, data, port, origin, driver, app] = w;
  TempDir other_root;

  const std::string window = visible_window(x, app);
  const std::string geometry =
      until_ok(x, app, "window geometry", {"xdotool", "getwindowgeometry", window});
  EXPECT_NE(geometry.find("Geometry: 1280x800"), std::string::npos) << geometry;
  // A watched folder's pictures are drawn in the gallery, and a frame with them painted.
  TempDir pictures;
  for (int i = 0; i < 4; ++i)
    test::write_solid_image(pictures / ("p" + std::to_string(i) + ".png"), 320, 240,
                            {40.0 + 60 * i, 200.0 - 50 * i, 90});
  const auto added = test::HttpClient(port).post(
      "/api/directories", json{{"path", pictures.path().string()}, {"auto_tag", false}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  app.wait_until("four pictures imported", [&] {
    const auto listed = test::HttpClient(port).get("/api/images?per_page=1");
    return listed.status == 200 && listed.json().value("total", 0) >= 4;
  });
  driver.navigate(origin + "/");
  constexpr const char* kPicturesDrawn =
      "return document.body.innerText.includes('Gallery') && [...document.images]"
      ".filter(i => i.complete && i.naturalWidth > 0).length >= 4 && "
      "!document.querySelector('.media-error, .thumbnail-generating');";
  wait_page(driver, "four pictures drawn in the gallery", kPicturesDrawn);
  driver.execute_async(
      "const done = arguments[arguments.length - 1];"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  const auto shot = home / "window.png";
  ASSERT_EQ(x.run({"import", "-window", window, shot.string()}).first, 0);
  EXPECT_LT(test::dominant_colour_share(shot), 0.95);
  EXPECT_EQ(driver.execute("return window.isSecureContext;"), true);
  const auto call = [&](const std::string& name, const json& args) {
    return driver.execute_async(kInvoke, json::array({name, args}));
  };
  EXPECT_EQ(call("get_app_version", json::object()), (json{{"ok", true}, {"value", "2.0.5"}}));
  const json status = call("backend_status", json::object());
  EXPECT_EQ(status["value"]["port"], port) << status;
  EXPECT_EQ(status["value"]["running"], true) << status;

  struct Refusal {
    std::string command;
    json args;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {"Get_app_version", json::object(), "Command Get_app_version not found"},
      {"copy_image_to_clipboard", json::object(),
       "command copy_image_to_clipboard missing required key imageUrl"},
      {"copy_image_to_clipboard",
       {{"image_url", origin + "/x.png"}},
       "command copy_image_to_clipboard missing required key imageUrl"},
      {"plugin:window|set_title",
       {{"title", "x"}},
       "Command plugin:window|set_title not allowed by ACL"},
  };
  for (const auto& r : refusals) {
    const json answer = call(r.command, r.args);
    EXPECT_EQ(answer["ok"], false) << r.command << " " << answer;
    EXPECT_NE(answer.dump().find(r.text), std::string::npos) << r.command << " " << answer;
  }
  EXPECT_EQ(driver.execute("return document.title;"), "Varnica");
  // So the desktop side of pairing runs in the window: its keys come from the page's WebCrypto,
  // its session from the program the shell names.
  driver.navigate(origin + "/settings");
  wait_page(driver, "the Mobile tab shown", kClick,
            json::array({".settings-tabs button", "Mobile"}));
  wait_page(driver, "authorization QR requested", kClick,
            json::array({".desktop-authorization button", "Show authorization QR"}));
  wait_page(driver, "desktop pairing request shown",
            "return document.querySelector('.desktop-authorization').innerText.includes("
            "'Fingerprint: ');");

  // Another loopback server's page gets no shell object, and its direct calls run nothing.
  const std::string other_port = std::to_string(test::free_loopback_port());
  test::ProgramRun other(std::filesystem::path("/usr/bin/python3"),
                         {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                          other_root.path().string(), other_port},
                         {});
  other.wait_for_line("Serving HTTP on");

  // The page puts a picture on the system clipboard and shows a watched file in its folder.
  test::write_solid_image(other_root / "copy.png", 40, 30, {200, 30, 30});
  const json copied = call("copy_image_to_clipboard",
                           {{"imageUrl", "http://127.0.0.1:" + other_port + "/copy.png"}});
  EXPECT_EQ(copied["value"]["success"], true) << copied;
  const auto pasted = home / "pasted.png";
  EXPECT_EQ(
      x.run({"sh", "-c", "xclip -selection clipboard -t image/png -o > \"$0\"", pasted.string()})
          .first,
      0);
  EXPECT_EQ(png_size(pasted), (std::pair<std::uint32_t, std::uint32_t>{40, 30}));
  EXPECT_EQ(call("show_in_folder", {{"path", (pictures / "p0.png").string()}}),
            (json{{"ok", true}, {"value", nullptr}}));
  app.wait_until("the folder handed to the desktop",
                 [&] { return !test::read_file(opened).empty(); });
  const std::string folder = std::filesystem::canonical(pictures.path()).string();
  EXPECT_NE(test::read_file(opened).find(folder), std::string::npos) << test::read_file(opened);
  EXPECT_EQ(call("show_in_folder", {{"path", "/etc/passwd"}})["ok"], false);
  const std::string other_origin = "http://127.0.0.1:" + other_port;
  driver.navigate(other_origin + "/");
  EXPECT_EQ(driver.execute("return [location.origin, typeof window.__VARNICA_SHELL__];"),
            json::array({other_origin, "undefined"}));
  for (const std::string command :
       {"load_paired_server_credentials", "set_remote_proxy", "quit_app"}) {
    const json answer = driver.execute_async(kPostRaw, json::array({command}));
    EXPECT_EQ(answer,
              (json{{"ok", false}, {"value", "Command " + command + " not allowed by ACL"}}))
        << answer;
    app.wait_for_line("[IPC] Refused command " + command + " from " + other_origin);
  }
  EXPECT_EQ(test::HttpClient(port).get("/health").status, 200);
  EXPECT_FALSE(std::filesystem::exists(data / ".credentials" / "paired-server-credentials.json"));
  other.send_signal(SIGTERM);
  app.wait_until("end of the other server", [&] { return !other.running(); });

  // A close hides the window to the tray with the page told; a later launch hands over and
  // brings both back.
  driver.navigate(origin + "/");
  wait_for_page(driver, origin);
  ASSERT_EQ(x.run({"wmctrl", "-c", "Varnica"}).first, 0);
  app.wait_for_line("Window close requested, hiding to tray...");
  wait_hidden(x, app);
  EXPECT_EQ(driver.execute("return window.__varnica_hidden;"), true);
  EXPECT_EQ(test::HttpClient(port).get("/health").status, 200);
  test::ProgramRun second({}, window_env(x, home, data, port));
  app.wait_until("end of the later launch", [&] { return !second.running(); });
  EXPECT_EQ(second.wait(), 0);
  visible_window(x, app);
  wait_page(driver, "page told it is shown", "return window.__varnica_hidden;", json::array(),
            false);
  wait_page(driver, "the pictures drawn again, none failed", kPicturesDrawn);

  // Two quits from the page run one stop phase and end the program.
  const pid_t program = driver.program_pid();
  // The program may end before the driver answers.
  try {
    driver.execute(
        "window.__VARNICA_SHELL__.invoke('quit_app');"
        "window.__VARNICA_SHELL__.invoke('quit_app'); return true;");
  } catch (const std::runtime_error&) {
  }
  app.wait_for_line("[Shutdown] Stop phase done");
  EXPECT_TRUE(test::process_ends(program));
  EXPECT_EQ(stop_phases(app), 1);
}

// The command line the process was started with, one argument per entry.
std::vector<std::string> command_line(pid_t pid) {
  const std::string raw = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t end = raw.find('\0', at);
    args.push_back(raw.substr(at, end - at));
    at = end == std::string::npos ? raw.size() : end + 1;
  }
  return args;
}

long lines_with(const test::ProgramRun& app, std::string_view text) {
  return std::count_if(app.lines().begin(), app.lines().end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// A run that a restart started belongs to no one: it is ended with the test, passed or not.
struct EndsWithTheTest {
  pid_t pid;
  ~EndsWithTheTest() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

// The process id of the running program that shows the visible window. A program that has
// just ended can leave its window mapped for a moment, so `not_this` is passed over.
pid_t window_pid(const test::XSession& x, test::ProgramRun& app, pid_t not_this = 0) {
  pid_t pid = 0;
  app.wait_until("a visible window with its process id", [&] {
    const auto [rc, out] =
        x.run({"xdotool", "search", "--onlyvisible", "--name", "^Varnica$", "getwindowpid"});
    std::istringstream pids(rc == 0 ? out : "");
    for (pid = 0; pids >> pid;)
      if (pid > 0 && pid != not_this && !test::process_gone(pid)) return true;
    pid = 0;
    return false;
  });
  return pid;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
  std::string text() const {
    return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
           std::to_string(y);
  }
};

// Where the window is on the screen and its size, as the X server has them.
Geometry geometry_of(const test::XSession& x, const std::string& window) {
  std::istringstream lines(x.run({"xdotool", "getwindowgeometry", "--shell", window}).second);
  Geometry g;
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

// Presses the primary button at (fx, fy) and, once the window manager follows the pointer
// (a nudge changes the window), takes the pointer to (fx + dx, fy + dy) and lets go there
// once the window is as `want`.
void drag(const test::XSession& x, test::ProgramRun& app, const std::string& window, int fx, int fy,
          int dx, int dy, const Geometry& want) {
  const Geometry before = geometry_of(x, window);
  const auto to = [&](int px, int py) {
    x.run({"xdotool", "mousemove", std::to_string(px), std::to_string(py)});
  };
  to(fx, fy);
  ASSERT_EQ(x.run({"xdotool", "mousedown", "1"}).first, 0);
  app.wait_until("the window following the pointer", [&] {
    to(fx + 4, fy + 4);
    if (geometry_of(x, window) != before) return true;
    to(fx, fy);
    return false;
  });
  to(fx + dx, fy + dy);
  Geometry last;
  app.wait_until(
      "the window at " + want.text(),
      [&] {
        last = geometry_of(x, window);
        return last == want;
      },
      [&] { return last.text(); });
  ASSERT_EQ(x.run({"xdotool", "mouseup", "1"}).first, 0);
}

// The box of the first element of the selector in the page (CSS pixels, the page's origin
// being the window's own).
json box(WebDriverSession& driver, const std::string& selector) {
  return driver.execute(
      "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
      "return {x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), "
      "height: Math.round(r.height)};",
      json::array({selector}));
}

TEST(DesktopWindow, ItsOwnFrameMovesResizesMaximizesAndHidesTheWindow) {
  DrivenWindow w;
  auto& [x, home, data, port, origin, driver, app] = w;
  const std::string window = visible_window(x, app);
  wait_page(driver, "the title bar drawn", "return !!document.querySelector('.title-bar-drag');");

  // No frame of the window manager's: the page's own title bar is the top of the window.
  std::string extents;
  app.wait_until(
      "frame extents set by the window manager",
      [&] {
        extents = x.run({"xprop", "-id", window, "_NET_FRAME_EXTENTS"}).second;
        return extents.find("= ") != std::string::npos;
      },
      [&] { return extents; });
  EXPECT_NE(extents.find("= 0, 0, 0, 0"), std::string::npos) << extents;
  // Xvfb has no compositor: the window is opaque and the page keeps square corners.
  EXPECT_EQ(driver.execute("return ['desktop-app', 'opaque-window'].map(c => "
                           "document.documentElement.classList.contains(c));"),
            json::array({true, true}));

  // Every icon is drawn by the page itself, none is a font's glyph.
  const json icons = driver.execute(
      "return [...document.querySelectorAll('.title-bar-btn')].map(b => "
      "[b.title, b.querySelectorAll('svg').length, b.textContent.trim()]);");
  ASSERT_EQ(icons.size(), 5u) << icons;
  for (const auto& icon : icons) EXPECT_EQ(icon[1], 1) << icon;
  for (const auto& icon : icons) EXPECT_EQ(icon[2], "") << icon;
  const auto shot = home / "title-bar.png";
  ASSERT_EQ(x.run({"import", "-window", window, shot.string()}).first, 0);
  for (const auto& icon : icons) {
    const json b = box(driver, ".title-bar-btn[title=\"" + icon[0].get<std::string>() + "\"]");
    const auto crop = home / "icon.png";
    ASSERT_EQ(
        x.run({"convert", shot.string(), "-crop",
               std::to_string(b["width"].get<int>()) + "x" +
                   std::to_string(b["height"].get<int>()) + "+" +
                   std::to_string(b["x"].get<int>()) + "+" + std::to_string(b["y"].get<int>()),
               "+repage", crop.string()})
            .first,
        0);
    // Thin strokes on a 32 px high button: a few dozen pixels of it.
    EXPECT_LT(test::dominant_colour_share(crop), 0.995) << icon << ": nothing drawn";
  }

  // A press on the right edge widens the window with the pointer, one on the title bar moves
  // it with the pointer.
  wait_page(driver, "the eight resize edges",
            "return document.querySelectorAll('.window-resize-handle').length === 8;");
  const Geometry start = geometry_of(x, window);
  const json east = box(driver, ".window-resize-handle.east");
  Geometry wider = start;
  wider.width += 100;
  drag(x, app, window, start.x + east["x"].get<int>() + 2, start.y + start.height / 2, 100, 0,
       wider);
  const json bar = box(driver, ".title-bar-drag");
  Geometry moved = wider;
  moved.x -= 120;
  moved.y -= 80;
  drag(x, app, window, start.x + bar["x"].get<int>() + 60, start.y + bar["height"].get<int>() / 2,
       -120, -80, moved);

  // Maximized by the window manager or by the bar's button, the bar shows the restore icon
  // and no resize edges; restored, the maximize icon and the eight edges.
  constexpr const char* kBarState =
      "const b = document.querySelector('.title-bar-btn.maximize');"
      "return [b.title, b.querySelector('svg').childElementCount,"
      " document.querySelectorAll('.window-resize-handle').length];";
  const json maximized = json::array({"Restore", 2, 0});
  const json restored = json::array({"Maximize", 1, 8});
  ASSERT_EQ(x.run({"wmctrl", "-r", "Varnica", "-b", "add,maximized_vert,maximized_horz"}).first, 0);
  wait_page(driver, "the bar shows the window maximized", kBarState, json::array(), maximized);
  constexpr const char* kMaximize =
      "document.querySelector('.title-bar-btn.maximize').click(); return true;";
  driver.execute(kMaximize);
  wait_page(driver, "the bar shows the window restored", kBarState, json::array(), restored);
  app.wait_until("the window back where it was", [&] { return geometry_of(x, window) == moved; });
  driver.execute(kMaximize);
  wait_page(driver, "the bar shows the window maximized", kBarState, json::array(), maximized);
  EXPECT_NE(x.run({"xprop", "-id", window, "_NET_WM_STATE"}).second.find("MAXIMIZED_HORZ"),
            std::string::npos);
  driver.execute(kMaximize);
  wait_page(driver, "the bar shows the window restored", kBarState, json::array(), restored);

  // The close button hides the window to the tray.
  driver.execute("document.querySelector('.title-bar-btn.close').click(); return true;");
  app.wait_for_line("Window close requested, hiding to tray...");
  wait_hidden(x, app);
  EXPECT_EQ(test::HttpClient(port).get("/health").status, 200);
}

TEST(DesktopWindow, StartOnLoginCollectionsAndRestartNowWorkFromThePages) {
  DrivenWindow w({"--mute"});
  auto& [x, home, data, port, origin, driver, app] = w;

  // "Start on system login" writes the autostart entry, and the box reads it back.
  const auto entry = home / "config" / "autostart" / "varnica.desktop";
  constexpr const char* kLoginBox =
      "const l = [...document.querySelectorAll('label.settings-check')]"
      ".find(e => e.textContent.includes('Start on system login'));"
      "if (!l) return null; if (arguments[0]) l.querySelector('input').click();"
      "return l.querySelector('input').checked;";
  const auto login_box = [&](bool want) {
    driver.navigate(origin + "/settings");
    wait_page(driver, std::string("the login box ") + (want ? "ticked" : "unticked"), kLoginBox,
              json::array({false}), want);
  };
  login_box(false);
  driver.execute(kLoginBox, json::array({true}));
  app.wait_until("the autostart entry", [&] { return std::filesystem::exists(entry); });
  const std::string program = std::filesystem::canonical(test::program_path()).string();
  EXPECT_NE(test::read_file(entry).find("\nExec=" + program + "\n"), std::string::npos)
      << test::read_file(entry);
  login_box(true);
  driver.execute(kLoginBox, json::array({true}));
  app.wait_until("no autostart entry", [&] { return !std::filesystem::exists(entry); });
  login_box(false);

  // Both collection pages have the sidebar, and it goes back to the gallery.
  const auto made = test::HttpClient(port).post("/api/collections", json{{"name", "Trips"}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const json links = json::array({"Gallery", "Directories", "Collections", "Settings"});
  constexpr const char* kLinks =
      "return [...document.querySelectorAll('.sidebar nav a')].map(a => a.textContent.trim());";
  for (const std::string& page :
       {std::string("/collections"),
        "/collections/" + std::to_string(made.json()["id"].get<long>())}) {
    driver.navigate(origin + page);
    wait_page(driver, "the sidebar's links on " + page, kLinks, json::array(), links);
  }
  wait_page(driver, "the Gallery link followed", kClick,
            json::array({".sidebar nav a", "Gallery"}));
  wait_page(driver, "the gallery shown", "return location.pathname === '/';");

  // A saved network change asks for a restart; "Restart Now" hides the notice and runs the
  // program again with the same arguments, as a new process.
  driver.navigate(origin + "/settings");
  wait_page(driver, "the Network tab shown", kClick,
            json::array({".settings-tabs button", "Network"}));
  wait_page(driver, "authentication level changed",
            "const s = document.querySelector('.network-settings select'); if (!s) return false;"
            "const other = [...s.options].find(o => o.value !== s.value);"
            "const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;"
            "set.call(s, other.value); s.dispatchEvent(new Event('change', {bubbles: true}));"
            "return true;");
  wait_page(driver, "changes saved", kClick,
            json::array({".network-settings button", "Save Changes"}));
  wait_page(driver, "the restart notice", "return !!document.querySelector('.restart-notice');");
  const pid_t before = driver.program_pid();
  const auto args = command_line(before);
  // The program may be gone before the driver has its answer.
  try {
    driver.execute(
        "[...document.querySelectorAll('.restart-notice button')][0].click(); return true;");
  } catch (const std::runtime_error&) {
  }
  app.wait_for_line("[Shutdown] Restarting with the same arguments");
  EXPECT_TRUE(test::process_ends(before));
  const EndsWithTheTest after{window_pid(x, app, before)};
  EXPECT_NE(after.pid, before);
  EXPECT_EQ(command_line(after.pid), args);
  // The new run is not this test's child, so its start is watched from outside.
  test::HttpClient health(port);
  health.quiet_failures = true;
  app.wait_until("the new run answers", [&] { return health.get("/health").status == 200; });
  ::kill(after.pid, SIGTERM);
  EXPECT_TRUE(test::process_ends(after.pid));
}

// The window's page talks to a second real program through the local proxy once the user
// chose it, and a reload of the Linux window goes back to it.
TEST(DesktopWindow, APairedServerChosenInTheWindowIsKeptAcrossAReload) {
  TempDir other_home, other_data, pictures;
  for (int i = 0; i < 3; ++i)
    test::write_solid_image(pictures / ("remote" + std::to_string(i) + ".png"), 160, 120,
                            {30.0 + 70 * i, 90, 160});
  const std::uint16_t other_port = test::free_loopback_port();
  test::ProgramRun other({"--headless"},
                         test::isolated_env(other_home.path(), other_data.path(), other_port));
  other.wait_for_listening(other_port);
  const auto added =
      test::HttpClient(other_port)
          .post("/api/directories",
                json{{"path", pictures.path().string()}, {"auto_tag", false}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  other.wait_until("three pictures on the other program", [&] {
    const auto listed = test::HttpClient(other_port).get("/api/images?per_page=1");
    return listed.status == 200 && listed.json().value("total", 0) == 3;
  });

  DrivenWindow w;
  auto& [x, home, data, port, origin, driver, app] = w;
  driver.execute(
      "localStorage.setItem('varnica_servers', JSON.stringify([{id: 'other', name: 'Other', "
      "url: arguments[0]}])); localStorage.setItem('varnica_active_server', '__local__');"
      "return true;",
      json::array({"http://127.0.0.1:" + std::to_string(other_port)}));
  driver.navigate(origin + "/settings");
  wait_page(driver, "the Servers tab shown", kClick,
            json::array({".settings-tabs button", "Servers"}));
  wait_page(driver, "the other server chosen",
            "const c = document.querySelector('.server-card[data-server-id=\"other\"]');"
            "if (!c) return false; c.click(); return true;");
  wait_page(driver, "the other server stored as the active one",
            "return localStorage.getItem('varnica_active_server');", json::array(), "other");
  // The choice reloads the page; a later reload of the window's start page keeps it.
  driver.navigate(origin + "/");
  wait_page(driver, "the other program's three pictures in the gallery",
            "return document.querySelectorAll('.media-item[data-image-id]').length;", json::array(),
            3);
  EXPECT_EQ(test::HttpClient(port).get("/api/images?per_page=1").json().value("total", -1), 0);
  other.send_signal(SIGTERM);
  EXPECT_EQ(other.wait(), 0);
}

TEST(DesktopWindow, RestartRunsTheProgramAgainWithItsArguments) {
  DrivenWindow w({"--mute"});
  auto& [x, home, data, port, origin, driver, app] = w;
  const std::string listening = "[Server] Listening on 127.0.0.1:" + std::to_string(port);
  const pid_t program = driver.program_pid();
  const auto args = command_line(program);

  // The program may be gone before the driver has its answer.
  try {
    driver.execute("window.__VARNICA_SHELL__.invoke('backend_restart'); return true;");
  } catch (const std::runtime_error&) {
  }
  app.wait_for_line("[Shutdown] Restarting with the same arguments");
  EXPECT_TRUE(test::process_ends(program));
  app.wait_until("second listening line", [&] { return lines_with(app, listening) == 2; });
  EXPECT_EQ(stop_phases(app), 1);
  const EndsWithTheTest run{window_pid(x, app)};
  const pid_t next = run.pid;
  EXPECT_NE(next, program);
  EXPECT_EQ(command_line(next), args);
  EXPECT_EQ(test::HttpClient(port).get("/health").status, 200);

  // The new run holds the instance lock again: a later launch is handed to it.
  test::ProgramRun later({}, window_env(x, home, data, port));
  app.wait_until("end of the later launch", [&] { return !later.running(); });
  EXPECT_EQ(later.wait(), 0);

  ::kill(next, SIGTERM);
  app.wait_until("two stop phases", [&] { return stop_phases(app) == 2; });
  EXPECT_TRUE(test::process_ends(next));
}

TEST(DesktopWindow, ALaterLaunchWithAVideoPlaysItInTheWindow) {
  DrivenWindow w;
  auto& [x, home, data, port, origin, driver, app] = w;
  TempDir media;
  // VP9 in Matroska: the window's media stack decodes it.
  std::filesystem::copy_file(test::media_clip(test::Clip::Vp9NoAudio), media / "clip.mkv");
  std::filesystem::copy_file(test::media_clip(test::Clip::Vp9NoAudio), media / "next.mkv");

  // Given a relative path, the later launch's own folder finds it; the flag before it, the
  // program's own or one it does not know, is passed over.
  const auto launch = [&](const std::string& flag, const std::string& name) {
    test::EnvList env = window_env(x, home, data, port);
    test::ProgramRun later(std::filesystem::path("/bin/sh"),
                           {"-c", "cd \"$1\" && exec \"$2\" \"$3\" \"$4\"", "sh",
                            media.path().string(), test::program_path().string(), flag, name},
                           env);
    app.wait_until("end of the later launch", [&] { return !later.running(); });
    EXPECT_EQ(later.wait(), 0);
    app.wait_for_line("[DirectFile] opening media from second instance " + name);
  };
  // The address of the video the page plays, once it has a frame of it.
  constexpr const char* kPlaying =
      "const v = document.querySelector('video');"
      "return v && v.readyState >= 2 && v.currentSrc.includes('/api/direct-files/') ?"
      " new URL(v.currentSrc).pathname : null;";
  // The address is taken in the same poll that saw it: the element may be between sources
  // a moment later.
  const auto playing = [&](const std::string& not_this) {
    std::string seen;
    driver.output().wait_until("video from the direct-file route with a frame shown", [&] {
      try {
        const json got = driver.execute(kPlaying);
        if (got.is_string() && got.get<std::string>() != not_this) seen = got.get<std::string>();
      } catch (const std::runtime_error&) {
      }
      return !seen.empty();
    });
    return seen;
  };

  launch("--svp", "clip.mkv");
  const std::string first = playing("");
  // Hidden to the tray, the page's video pauses; the next launch shows the window again.
  ASSERT_EQ(x.run({"wmctrl", "-c", "Varnica"}).first, 0);
  wait_hidden(x, app);
  wait_page(driver, "video paused while hidden", "return document.querySelector('video').paused;");
  const test::HeaderList range = {{"Range", "bytes=0-99"}};
  const auto part = test::HttpClient(port).get(first, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);

  launch("-x", "next.mkv");
  const std::string second = playing(first);
  EXPECT_EQ(test::HttpClient(port).get(second, range).status, 206);
  EXPECT_EQ(test::HttpClient(port).get(first).status, 404);
  launch("--", "clip.mkv");
  playing(second);
}

TEST(DesktopWindow, ACloseHidesAndSigtermEndsInOrder) {
  test::XSession x;
  TempDir home, data;
  const std::uint16_t port = test::free_loopback_port();
  test::ProgramRun app({}, window_env(x, home, data, port));
  app.wait_for_listening(port);
  visible_window(x, app);

  ASSERT_EQ(x.run({"wmctrl", "-c", "Varnica"}).first, 0);
  app.wait_for_line("Window close requested, hiding to tray...");
  wait_hidden(x, app);
  EXPECT_EQ(test::HttpClient(port).get("/health").status, 200);

  app.send_signal(SIGTERM);
  app.wait_until("end after SIGTERM", [&] { return !app.running(); });
  EXPECT_EQ(app.wait(), 0);
  EXPECT_EQ(stop_phases(app), 1);
}

// Asks the mpv listening on `socket` for a property's value.
json mpv_property(const std::filesystem::path& socket, const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot reach mpv at " + socket.string());
  }
  const std::string ask =
      json{{"command", {"get_property", name}}, {"request_id", 7}}.dump() + "\n";
  (void)!::write(fd, ask.data(), ask.size());
  std::string pending;
  char buffer[4096];
  for (;;) {
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const json line = json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (line.is_object() && line.value("request_id", 0) == 7) {
        ::close(fd);
        return line.value("data", json());
      }
    }
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  throw std::runtime_error("mpv gave no " + name);
}

// The IPC socket of the player of `generation`, once it is there.
std::filesystem::path mpv_socket(test::ProgramRun& app, const TempDir& home,
                                 std::uint64_t generation) {
  const std::string suffix = "-" + std::to_string(generation) + ".sock";
  std::filesystem::path found;
  app.wait_until("mpv socket of generation " + std::to_string(generation), [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home / "runtime" / "varnica", ec))
      if (e.path().filename().string().ends_with(suffix)) found = e.path();
    return !found.empty();
  });
  return found;
}

TEST(DesktopWindow, NativeVideoPlaysInMpvUnderThePage) {
  TempDir tools, media;
  // mpv with a picture on the X display and no sound; each player notes its pid.
  const auto pids = tools / "pids";
  test::write_file(tools / "mpv", "#!/bin/sh\necho $$ >> " + pids.string() +
                                      "\nexec /usr/bin/mpv --vo=x11 --ao=null \"$@\"\n");
  // WebKitWebDriver tells nothing of the program's exit code: a wrapper notes it.
  const auto exit_code = tools / "exit-code";
  const auto program_pid = tools / "program-pid";
  test::write_file(tools / "varnica", "#!/bin/sh\n\"" + test::program_path().string() +
                                          "\" \"$@\" &\nchild=$!\n" + "echo $child > " +
                                          program_pid.string() + "\ntrap 'kill $child' TERM\n" +
                                          "wait $child\necho $? > " + exit_code.string() + "\n");
  for (const char* script : {"mpv", "varnica"})
    std::filesystem::permissions(tools / script, std::filesystem::perms::owner_all);
  std::filesystem::copy_file(test::media_clip(test::Clip::Vp9NoAudio), media / "clip.mkv");
  const std::string clip = std::filesystem::canonical(media / "clip.mkv").string();

  DrivenWindow w({}, {{"PATH", tools.path().string() + ":" + std::getenv("PATH")}},
                 tools / "varnica");
  auto& [x, home, data, port, origin, driver, app] = w;
  const auto call = [&](const std::string& name, const json& args) {
    const json answer = driver.execute_async(kInvoke, json::array({name, args}));
    EXPECT_EQ(answer["ok"], true) << name << " " << answer;
    return answer["value"];
  };
  // A later launch registers the clip as the direct file.
  test::ProgramRun later({clip}, window_env(x, home, data, port));
  app.wait_until("end of the later launch", [&] { return !later.running(); });
  app.wait_for_line("[DirectFile] opening media from second instance clip.mkv");

  driver.execute(
      "window.__states = [];"
      "window.__VARNICA_SHELL__.listen('native-video-state', s => window.__states.push(s));");
  const auto wait_state = [&](std::uint64_t generation, const std::string& presentation) {
    wait_page(driver, presentation + " state of generation " + std::to_string(generation),
              "return window.__states.some(s => s.generation === arguments[0] && "
              "s.presentation === arguments[1]);",
              json::array({generation, presentation}));
  };
  EXPECT_EQ(call("native_video_capabilities", json::object())["native_renderer_available"], true);
  call("native_video_set_desktop_player_mode", {{"mode", "native"}});
  const auto open = [&](const std::string& path) {
    const json opened =
        call("native_video_open", {{"itemId", -2}, {"path", path}, {"resumePosition", 0.5}});
    EXPECT_EQ(opened["presentation"], "preparing_native") << opened;
    return opened["generation"].get<std::uint64_t>();
  };
  const auto player_pid = [&](std::size_t nth) {
    std::istringstream lines(test::read_file(pids));
    int pid = -1;
    for (std::size_t i = 0; i < nth; ++i) lines >> pid;
    return pid;
  };

  // A file that is neither a library's nor the direct file is not played.
  const std::uint64_t refused = open("/etc/passwd");
  wait_state(refused, "web_fallback");
  EXPECT_FALSE(std::filesystem::exists(pids));

  // The player plays the clip into the window and follows the page's settings.
  const std::uint64_t first = open(clip);
  wait_state(first, "native_video");
  const auto socket = mpv_socket(app, home, first);
  EXPECT_EQ(mpv_property(socket, "vo-configured"), true);
  EXPECT_EQ(mpv_property(socket, "path"), clip);
  struct Setting {
    std::string command;
    json args;
    std::string property;
    json mpv_value;
    std::string playback_key;
  };
  const std::vector<Setting> settings = {
      {"native_video_set_paused", {{"paused", true}}, "pause", true, "paused"},
      {"native_video_set_volume", {{"volume", 0.5}}, "volume", 50.0, "volume"},
      {"native_video_set_speed", {{"speed", 1.5}}, "speed", 1.5, "speed"},
      {"native_video_set_muted", {{"muted", true}}, "mute", true, "muted"},
  };
  for (const auto& s : settings) {
    const json state = call(s.command, s.args);
    EXPECT_EQ(state["playback"][s.playback_key], s.args.begin().value()) << s.command << state;
    EXPECT_EQ(mpv_property(socket, s.property), s.mpv_value) << s.command;
  }
  const json interpolation = driver.execute_async(
      kInvoke,
      json::array({"native_video_set_interpolation", {{"engine", "svp"}, {"targetFps", 60}}}));
  EXPECT_EQ(interpolation["error"], "native interpolation is not implemented on this platform");
  EXPECT_EQ(call("native_video_release_viewport", {{"generation", first}}), false);
  EXPECT_TRUE(test::process_ends(player_pid(1)));
  EXPECT_FALSE(std::filesystem::exists(socket));

  // A player that ends on its own is the renderer's failure.
  const std::uint64_t second = open(clip);
  wait_state(second, "native_video");
  ::kill(player_pid(2), SIGKILL);
  wait_state(second, "web_fallback");

  // SIGTERM while mpv plays: one stop phase ends it and the listener, then the program.
  const std::uint64_t third = open(clip);
  wait_state(third, "native_video");
  const int program = std::stoi(test::read_file(program_pid));
  ::kill(program, SIGTERM);
  app.wait_for_line("[Shutdown] Stop phase done");
  app.wait_until("the program's exit code", [&] {
    return std::filesystem::exists(exit_code) && !test::read_file(exit_code).empty();
  });
  EXPECT_EQ(test::read_file(exit_code), "0\n");
  EXPECT_EQ(stop_phases(app), 1);
  // The stop phase itself ended mpv, before the listener.
  const auto line_of = [&](const std::string& text) {
    const auto& lines = app.lines();
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; }) -
           lines.begin();
  };
  EXPECT_LT(line_of("[NativeVideo] stopped mpv of generation " + std::to_string(third)),
            line_of("[Shutdown] Stop phase done"));
  EXPECT_TRUE(test::process_ends(player_pid(3)));
  EXPECT_FALSE(test::accepts_connections(port));
}

// Lists the tray icon's menu of the program with the given pid ("label" per line, "-" for a
// separator) or, given a label too, clicks that item; over the session bus, as a panel would.
constexpr const char* kTrayMenu = R"PY(
import dbus, sys
bus = dbus.SessionBus()
daemon = bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus', introspect=False)
for name in [n for n in bus.list_names() if n.startswith(':')]:
    if daemon.GetConnectionUnixProcessID(name, dbus_interface='org.freedesktop.DBus') != int(sys.argv[1]):
        continue
    try:
        menu = bus.get_object(name, '/org/ayatana/NotificationItem/varnica/Menu', introspect=False)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature='s'),
                                   dbus_interface='com.canonical.dbusmenu')
    except dbus.DBusException:
        continue
    for item_id, props, _ in layout[2]:
        label = '-' if props.get('type') == 'separator' else str(props.get('label'))
        if len(sys.argv) < 3:
            print(label)
        elif label == sys.argv[2]:
            menu.Event(item_id, 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                       dbus_interface='com.canonical.dbusmenu')
)PY";

TEST(DesktopWindow, TrayMenuOpensTheBrowserShowsTheWindowAndQuits) {
  test::XSession x;
  TempDir home, data, shims;
  const std::uint16_t port = test::free_loopback_port();
  const auto opened = shims / "opened";
  test::write_file(shims / "xdg-open", "#!/bin/sh\necho \"$1\" > " + opened.string() + "\n");
  std::filesystem::permissions(shims / "xdg-open", std::filesystem::perms::owner_all);
  test::EnvList env = window_env(x, home, data, port);
  env.push_back({"PATH", shims.path().string() + ":" + std::getenv("PATH")});
  test::ProgramRun app({}, env);
  app.wait_for_line("[Startup] Varnica v2 started");
  visible_window(x, app);
  const auto tray = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", "-c", kTrayMenu, std::to_string(app.pid())});
    return x.run(args).second;
  };
  EXPECT_EQ(tray({}), "Open Varnica\nOpen in Browser\n-\nQuit");

  tray({"Open in Browser"});
  app.wait_until("address given to xdg-open", [&] { return !test::read_file(opened).empty(); });
  EXPECT_EQ(test::read_file(opened), "http://127.0.0.1:" + std::to_string(port) + "\n");

  ASSERT_EQ(x.run({"wmctrl", "-c", "Varnica"}).first, 0);
  wait_hidden(x, app);
  tray({"Open Varnica"});
  visible_window(x, app);

  tray({"Quit"});
  app.wait_until("end after Quit", [&] { return !app.running(); });
  EXPECT_EQ(app.wait(), 0);
  EXPECT_EQ(stop_phases(app), 1);
}

// SVP Manager's side of the bridge's pipe: one request line, its reply line.
class ManagerPipe {
 public:
  explicit ManagerPipe(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ManagerPipe() { ::close(fd_); }
  bool connected() const { return connected_; }
  json ask(const json& request) {
    const std::string line = request.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return nullptr;
    std::string reply;
    char c = 0;
    while (::recv(fd_, &c, 1, 0) == 1 && c != '\n') reply += c;
    return json::parse(reply, nullptr, false);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(DesktopWindow, SvpManagerDrivesThePageThroughThePipe) {
  DrivenWindow w;
  auto& [x, home, data, port, origin, driver, app] = w;
  const auto call = [&](const std::string& name, const json& args) {
    const json answer = driver.execute_async(kInvoke, json::array({name, args}));
    EXPECT_EQ(answer["ok"], true) << name << " " << answer;
    return answer["value"];
  };
  driver.execute(
      "window.__svp = [];"
      "for (const e of ['svp-manager-filter-changed', 'svp-manager-set-paused'])"
      "  window.__VARNICA_SHELL__.listen(e, p => window.__svp.push([e, p]));");
  EXPECT_TRUE(call("update_svp_manager_playback", {{"update",
                                                    {{"enabled", true},
                                                     {"path", "/videos/clip.mp4"},
                                                     {"width", 1280},
                                                     {"height", 720},
                                                     {"fps", 24},
                                                     {"mediaKey", "local:1:9"}}}})
                  .is_null());

  const auto socket = home / "runtime" / "varnica" / "mpvpipe";
  std::unique_ptr<ManagerPipe> pipe;
  app.wait_until("the SVP pipe accepting", [&] {
    pipe = std::make_unique<ManagerPipe>(socket);
    return pipe->connected();
  });
  EXPECT_EQ(pipe->ask({{"command", {"get_property", "path"}}, {"request_id", 1}})["data"],
            "/videos/clip.mp4");
  // Xvfb's one output.
  const json displays = pipe->ask({{"command", {"get_property", "display-names"}}})["data"];
  ASSERT_EQ(displays.size(), 1u) << displays;
  EXPECT_EQ(displays[0], "screen");

  const auto script = home / "manager" / "graph.vpy";
  test::write_file(script, "clip = core.svp2.SmoothFps(clip, '{rate:{num:2,den:1}}')\n");
  EXPECT_EQ(pipe->ask({{"command", {"vf", "add", "@svp:vapoursynth=" + script.string() + ":4:25"}},
                       {"request_id", 2}})
                .dump(),
            R"({"data":null,"error":"success","request_id":2})");
  EXPECT_EQ(pipe->ask({{"command", {"set_property", "pause", false}}})["error"], "success");
  wait_page(driver, "both SVP events in the page", "return window.__svp;", json::array(),
            json::array({json::array({"svp-manager-filter-changed",
                                      {{"enabled", true},
                                       {"scriptPath", script.string()},
                                       {"graphRevision", 1},
                                       {"mediaKey", "local:1:9"}}}),
                         json::array({"svp-manager-set-paused",
                                      {{"paused", false}, {"mediaKey", "local:1:9"}}})}));
  EXPECT_EQ(pipe->ask({{"command", {"get_property", "estimated-vf-fps"}}})["data"], 48.0);
}

// A command's answer through the page's shell object.
json call_shell(WebDriverSession& driver, const std::string& name,
                const json& args = json::object()) {
  return driver.execute_async(kInvoke, json::array({name, args}));
}

// Starts a command without waiting for it; its answer lands in window.__answers[key].
void start_invoke(WebDriverSession& driver, const std::string& key, const std::string& name,
                  const json& args) {
  driver.execute(
      "window.__answers = window.__answers || {}; const key = arguments[0];"
      "window.__VARNICA_SHELL__.invoke(arguments[1], arguments[2]).then("
      "v => window.__answers[key] = {ok: true, value: v},"
      "e => window.__answers[key] = {ok: false, error: String(e)}); return true;",
      json::array({key, name, args}));
}

json started_answer(WebDriverSession& driver, const std::string& key) {
  json got;
  driver.output().wait_until("the answer of " + key, [&] {
    got = driver.execute("return (window.__answers || {})[arguments[0]] || null;",
                         json::array({key}));
    return !got.is_null();
  });
  return got;
}

TEST(DesktopWindow, PluginQueriesEventsAndTheSavedStateAnswerThePage) {
  DrivenWindow w;
  auto& [x, home, data, port, origin, driver, app] = w;
  const std::string window = visible_window(x, app);

  // Each granted query answers, with the window as it is: a value, or any of a JSON type.
  struct Query {
    std::string command;
    json args;
    json want;
    std::string type = {};
  };
  const json size = {{"width", 1280}, {"height", 800}};
  const std::vector<Query> queries = {
      {"plugin:window|title", {}, "Varnica"},
      {"plugin:window|is_decorated", {}, false},
      {"plugin:window|is_maximized", {}, false},
      {"plugin:window|is_minimized", {}, false},
      {"plugin:window|is_fullscreen", {}, false},
      {"plugin:window|is_always_on_top", {}, false},
      {"plugin:window|is_visible", {}, true},
      {"plugin:window|is_enabled", {}, true},
      {"plugin:window|is_resizable", {}, true},
      {"plugin:window|is_maximizable", {}, true},
      {"plugin:window|is_minimizable", {}, true},
      {"plugin:window|is_closable", {}, true},
      {"plugin:window|is_focused", {}, nullptr, "boolean"},
      {"plugin:window|inner_size", {}, size},
      {"plugin:window|outer_size", {}, size},
      {"plugin:window|inner_position", {}, nullptr, "object"},
      {"plugin:window|outer_position", {}, nullptr, "object"},
      {"plugin:window|cursor_position", {}, nullptr, "object"},
      {"plugin:window|scale_factor", {}, 1.0},
      {"plugin:window|theme", {}, nullptr, "string"},
      {"plugin:window|get_all_windows", {}, json::array({"main"})},
      {"plugin:window|current_monitor", {}, nullptr, "object"},
      {"plugin:window|primary_monitor", {}, nullptr, "object"},
      {"plugin:window|available_monitors", {}, nullptr, "array"},
      {"plugin:window|monitor_from_point", {{"x", 10}, {"y", 10}}, nullptr, "object"},
      {"plugin:window|monitor_from_point", {{"x", -9000}, {"y", 10}}, nullptr},
      {"plugin:webview|get_all_webviews",
       {},
       json::array({{{"label", "main"}, {"windowLabel", "main"}}})},
      {"plugin:webview|webview_size", {}, size},
      {"plugin:webview|webview_position", {}, {{"x", 0}, {"y", 0}}},
      {"plugin:app|name", {}, "Varnica"},
      {"plugin:app|version", {}, "2.0.5"},
      {"plugin:app|identifier", {}, "com.varnica.app"},
      {"plugin:app|bundle_type", {}, nullptr},
      {"plugin:app|shell_version", {}, nullptr, "string"},
      {"plugin:window-state|filename", {}, ".window-state.json"},
  };
  for (const auto& q : queries) {
    const json answer = call_shell(driver, q.command, q.args.is_null() ? json::object() : q.args);
    ASSERT_EQ(answer["ok"], true) << q.command << " " << answer;
    if (q.type.empty())
      EXPECT_EQ(answer["value"], q.want) << q.command << " " << q.args;
    else
      EXPECT_EQ(answer["value"].type_name(), q.type) << q.command << " " << answer;
  }
  // Xvfb's one output.
  const json monitor = call_shell(driver, "plugin:window|current_monitor")["value"];
  EXPECT_EQ(monitor["name"], "screen") << monitor;
  EXPECT_EQ(call_shell(driver, "plugin:window|available_monitors")["value"],
            json::array({monitor}));
  EXPECT_EQ(call_shell(driver, "plugin:window|monitor_from_point", {{"x", 10}})["error"],
            "missing required keys x and y (numbers)");
  EXPECT_EQ(call_shell(driver, "plugin:window|start_resize_dragging", {{"value", 3}})["error"],
            "missing required key value (a resize direction)");

  // Events the page emits reach its listeners in the window, until they stop listening.
  driver.execute(
      "window.__got = []; window.__probe = [];"
      "window.__stop = window.__VARNICA_SHELL__.listen('clip-done', p => __got.push(p));"
      "window.__VARNICA_SHELL__.listen('clip-done', p => __probe.push(p)); return true;");
  EXPECT_EQ(
      call_shell(driver, "plugin:event|emit", {{"event", "clip-done"}, {"payload", {{"n", 1}}}}),
      (json{{"ok", true}, {"value", nullptr}}));
  call_shell(driver, "plugin:event|emit_to",
             {{"target", "main"}, {"event", "clip-done"}, {"payload", 2}});
  call_shell(driver, "plugin:event|emit_to",
             {{"target", "side"}, {"event", "clip-done"}, {"payload", 3}});
  call_shell(driver, "plugin:event|emit", {{"event", "clip-started"}, {"payload", 4}});
  wait_page(driver, "both emits heard", "return window.__got;", json::array(),
            json::array({{{"n", 1}}, 2}));
  driver.execute("window.__stop(); return true;");
  call_shell(driver, "plugin:event|emit", {{"event", "clip-done"}, {"payload", 5}});
  wait_page(driver, "the probe heard the last emit", "return window.__probe;", json::array(),
            json::array({{{"n", 1}}, 2, 5}));
  EXPECT_EQ(driver.execute("return window.__got;"), json::array({{{"n", 1}}, 2}));
  const json bad =
      call_shell(driver, "plugin:event|listen", {{"event", "clip done"}, {"handler", 1}});
  EXPECT_EQ(bad["ok"], false);
  EXPECT_NE(bad["error"].get<std::string>().find("invalid event name"), std::string::npos) << bad;
  // The shell's own events still reach the page's listeners: a resize is heard.
  driver.execute(
      "window.__resized = 0; window.__VARNICA_SHELL__.window.onResized(() => __resized++);"
      "return true;");
  ASSERT_EQ(x.run({"xdotool", "windowsize", window, "1100", "760"}).first, 0);
  wait_page(driver, "the resize heard", "return window.__resized > 0;");

  // The saved state is the window's; a restore brings back its size and place.
  const auto state_file = home / "config" / "varnica" / ".window-state.json";
  ASSERT_EQ(x.run({"xdotool", "windowmove", window, "40", "30"}).first, 0);
  Geometry saved;
  app.wait_until("the window moved and resized", [&] {
    saved = geometry_of(x, window);
    return saved.x == 40 && saved.y == 30 && saved.width == 1100 && saved.height == 760;
  });
  EXPECT_EQ(call_shell(driver, "plugin:window-state|save_window_state", {{"flags", 63}})["ok"],
            true);
  json file = json::parse(test::read_file(state_file));
  EXPECT_EQ(file["width"], 1100) << file;
  EXPECT_EQ(file["height"], 760) << file;
  EXPECT_EQ(file["maximized"], false) << file;
  ASSERT_EQ(x.run({"xdotool", "windowsize", window, "900", "650"}).first, 0);
  ASSERT_EQ(x.run({"xdotool", "windowmove", window, "200", "120"}).first, 0);
  app.wait_until("the window elsewhere", [&] { return geometry_of(x, window) != saved; });
  EXPECT_EQ(
      call_shell(driver, "plugin:window-state|restore_state", {{"label", "main"}, {"flags", 3}}),
      (json{{"ok", true}, {"value", nullptr}}));
  app.wait_until("the saved size and place back", [&] { return geometry_of(x, window) == saved; });
  EXPECT_EQ(call_shell(driver, "plugin:window-state|restore_state", {{"label", "side"}})["error"],
            "no window labelled side");
  // Maximized, the window keeps the size and place it goes back to.
  ASSERT_EQ(x.run({"wmctrl", "-r", "Varnica", "-b", "add,maximized_vert,maximized_horz"}).first, 0);
  app.wait_until("the window maximized",
                 [&] { return call_shell(driver, "plugin:window|is_maximized")["value"] == true; });
  EXPECT_EQ(call_shell(driver, "plugin:window-state|save_window_state")["ok"], true);
  file = json::parse(test::read_file(state_file));
  EXPECT_EQ(file["maximized"], true) << file;
  EXPECT_EQ(file["width"], 1100) << file;

  // The inspector's toggle answers both ways (a driven window shows no inspector of its own).
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call_shell(driver, "plugin:webview|internal_toggle_devtools"),
              (json{{"ok", true}, {"value", nullptr}}));
}

TEST(DesktopWindow, DialogsAnswerWithTheUsersChoice) {
  DrivenWindow w;
  auto& [x, home, data, port, origin, driver, app] = w;
  visible_window(x, app);
  const std::string exported = (std::filesystem::canonical(home.path()) / "export.txt").string();

  // Each dialog is shown without holding the window, answered by a key, then gone.
  struct Choice {
    std::string command;
    json args;
    std::string key;
    json want;
  };
  const std::vector<Choice> choices = {
      {"plugin:dialog|ask", {{"message", "Delete the clip?"}}, "Return", true},
      {"plugin:dialog|ask", {{"message", "Delete the clip?"}}, "Escape", false},
      {"plugin:dialog|confirm",
       {{"message", "Move 3 pictures?"}, {"kind", "warning"}},
       "Escape",
       false},
      {"plugin:dialog|message",
       {{"message", "Export done"}, {"buttons", "OkCancel"}},
       "Return",
       true},
      {"plugin:dialog|save", {{"options", {{"defaultPath", exported}}}}, "Return", exported},
      {"plugin:dialog|save", {{"options", {{"defaultPath", exported}}}}, "Escape", nullptr},
  };
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const auto& c = choices[i];
    const std::string title = "Varnica dialog " + std::to_string(i);
    json args = c.args;
    if (c.command.ends_with("save"))
      args["options"]["title"] = title;
    else
      args["title"] = title;
    start_invoke(driver, title, c.command, args);
    const std::string dialog = until_ok(x, app, "the dialog " + title,
                                        {"xdotool", "search", "--onlyvisible", "--name", title});
    // The window's loop goes on while the dialog waits.
    EXPECT_EQ(call_shell(driver, "plugin:window|title")["value"], "Varnica");
    EXPECT_EQ(driver.execute("return (window.__answers || {})[arguments[0]] || null;",
                             json::array({title})),
              nullptr);
    ASSERT_EQ(x.run({"xdotool", "windowactivate", "--sync", dialog.substr(0, dialog.find('\n')),
                     "key", c.key})
                  .first,
              0);
    EXPECT_EQ(started_answer(driver, title), (json{{"ok", true}, {"value", c.want}}))
        << c.command << " " << c.key;
    app.wait_until("the dialog " + title + " gone", [&] {
      return x.run({"xdotool", "search", "--onlyvisible", "--name", title}).first != 0;
    });
  }
  EXPECT_EQ(
      call_shell(driver, "plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}}),
      (json{{"ok", false}, {"error", "unknown dialog kind `fatal` (info, warning or error)"}}));
  EXPECT_EQ(call_shell(driver, "plugin:dialog|ask", {{"title", 5}}),
            (json{{"ok", false}, {"error", "missing required key message (a string)"}}));
}

struct ReleasedAtEnd {
  std::promise<void>& promise;
  ~ReleasedAtEnd() { promise.set_value(); }
};

TEST(DesktopWindow, PageRequestsRunOffTheWindowsLoop) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const std::string binary("\x89PNG\r\n\x1a\n\xff\xfe", 10);
  test::FakeUpstream upstream([&](const test::RecordedRequest& r) {
    if (r.target == "/slow") released.wait();
    if (r.target == "/picture") return test::FakeUpstream::response(200, binary);
    return test::FakeUpstream::response(200, "{\"clips\":2}", "x-served-by: fake\r\n");
  });
  // The server's one thread is let go before it is stopped, whatever the test's outcome.
  const ReleasedAtEnd let_go{release};
  DrivenWindow w;
  auto& [x, home, data, port, origin, driver, app] = w;
  const auto value = [&](const std::string& name, const json& args) {
    const json answer = call_shell(driver, name, args);
    EXPECT_EQ(answer["ok"], true) << name << " " << answer;
    return answer["value"];
  };

  // Made, sent and read by its id.
  const json rid =
      value("plugin:http|fetch", {{"clientConfig", {{"url", upstream.base_url() + "/clips"}}}});
  const json head = value("plugin:http|fetch_send", {{"rid", rid}});
  EXPECT_EQ(head["status"], 200) << head;
  EXPECT_NE(head["headers"].dump().find(R"(["x-served-by","fake"])"), std::string::npos) << head;
  const std::string text = "{\"clips\":2}";
  EXPECT_EQ(value("plugin:http|fetch_read_body", {{"rid", rid}}),
            json(std::vector<int>(text.begin(), text.end())));
  // A one-shot fetch of a body that is no text answers, and the program goes on.
  const json picture = value("plugin:http|fetch", {{"url", upstream.base_url() + "/picture"}});
  EXPECT_EQ(picture["status"], 200) << picture;
  EXPECT_EQ(test::HttpClient(port).get("/health").status, 200);
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x"})
    EXPECT_EQ(call_shell(driver, "plugin:http|fetch", {{"clientConfig", {{"url", url}}}})["error"],
              "fetch: only http and https addresses are fetched");

  // While a send waits for its answer, the window answers other calls; a cancel ends it.
  const json slow =
      value("plugin:http|fetch", {{"clientConfig", {{"url", upstream.base_url() + "/slow"}}}});
  start_invoke(driver, "slow", "plugin:http|fetch_send", {{"rid", slow}});
  app.wait_until("the slow request at the server", [&] {
    const auto r = upstream.requests();
    return std::any_of(r.begin(), r.end(), [](const auto& q) { return q.target == "/slow"; });
  });
  EXPECT_EQ(value("plugin:window|title", json::object()), "Varnica");
  EXPECT_EQ(value("plugin:http|fetch_cancel", {{"rid", slow}}), nullptr);
  EXPECT_EQ(started_answer(driver, "slow"),
            (json{{"ok", false}, {"error", "request " + slow.dump() + " was cancelled"}}));
}

TEST(DesktopWindow, ALaunchOpensTheWindowAsSavedWhenItFitsTheScreen) {
  struct Launch {
    json saved;
    std::optional<Geometry> want;  // nothing: centred at the first size
    bool maximized;
  };
  const std::vector<Launch> launches = {
      {{{"x", 60}, {"y", 50}, {"width", 1000}, {"height", 700}, {"maximized", false}},
       Geometry{60, 50, 1000, 700},
       false},
      {{{"x", 9000}, {"y", 50}, {"width", 1000}, {"height", 700}, {"maximized", true}},
       std::nullopt,
       true},
      {{{"x", 60}, {"y", 50}, {"width", 300}, {"height", 200}}, std::nullopt, false},
  };
  for (const auto& l : launches) {
    test::XSession x;
    TempDir home, data;
    const std::uint16_t port = test::free_loopback_port();
    test::write_file(home / "config" / "varnica" / ".window-state.json", l.saved.dump());
    WebDriverSession driver(window_env(x, home, data, port), {}, test::program_path());
    auto& app = driver.output();
    wait_for_page(driver, "http://127.0.0.1:" + std::to_string(port));
    const std::string window = visible_window(x, app);
    app.wait_until("the window as saved, or as new", [&] {
      if (call_shell(driver, "plugin:window|is_maximized")["value"] != l.maximized) return false;
      if (l.maximized) return true;
      const Geometry g = geometry_of(x, window);
      return l.want ? g == *l.want : g.width == 1280 && g.height == 800;
    });
  }
}

}  // namespace
}  // namespace varnica
