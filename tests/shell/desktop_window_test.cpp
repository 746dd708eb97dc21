// The real program in its window on a private X display, its page driven over WebDriver: the
// window, the page's commands and their refusal to other origins, hiding to the tray on a
// close, the hand-over of a later launch, and the orderly end on SIGTERM.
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

namespace varnica {
namespace {

using nlohmann::json;
using test::TempDir;
using test::WebDriverSession;

// The program's environment on `x`, every per-user folder below `home`.
test::EnvList window_env(const test::XSession& x, const TempDir& home, const TempDir& data,
                         std::uint16_t port) {
  test::EnvList env = test::isolated_env(home.path(), data.path(), port);
  std::erase_if(env, [](const auto& kv) { return kv.first == "DISPLAY"; });
  for (auto kv : x.env()) env.push_back(kv);
  // Xvfb has no GL; no accessibility bus is running.
  env.push_back({"WEBKIT_DISABLE_COMPOSITING_MODE", "1"});
  env.push_back({"NO_AT_BRIDGE", "1"});
  std::filesystem::create_directories(home / "runtime");
  return env;
}

// Waits until `command` succeeds with some output (`what` names that state) and gives it.
std::string until_ok(const test::XSession& x, test::ProgramRun& app, std::string_view what,
                     const std::vector<std::string>& command) {
  std::pair<int, std::string> last;
  app.wait_until(
      what,
      [&] {
        last = x.run(command);
        return last.first == 0 && !last.second.empty();
      },
      [&] {
        return "exit code " + std::to_string(last.first) + ", output \"" + last.second + "\"";
      });
  return last.second;
}

std::string visible_window(const test::XSession& x, test::ProgramRun& app) {
  return until_ok(x, app, "visible window named Varnica",
                  {"xdotool", "search", "--onlyvisible", "--name", "^Varnica$"});
}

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

// Waits until `script` answers `want` (`what` names that state). A script cut short by a page
// that is still loading counts as not yet; its error is what was seen last.
void wait_page(WebDriverSession& driver, std::string_view what, const std::string& script,
               const json& args = json::array(), const json& want = true) {
  std::string last;
  driver.output().wait_until(
      what,
      [&] {
        try {
          const json got = driver.execute(script, args);
          last = got.dump();
          return got == want;
        } catch (const std::runtime_error& e) {
          last = e.what();
          return false;
        }
      },
      [&] { return last; });
}

// Waits until the page of `origin` has loaded with the shell object defined.
void wait_for_page(WebDriverSession& driver, const std::string& origin) {
  wait_page(driver, "loaded page of " + origin + " with the shell object",
            "return [location.origin, document.readyState, typeof window.__VARNICA_SHELL__];",
            json::array(), json::array({origin, "complete", "object"}));
}

// Calls a command through the page's shell object: {"ok": true, "value": ...} or
// {"ok": false, "error": ...}.
constexpr const char* kInvoke =
    "const done = arguments[arguments.length - 1];"
    "window.__VARNICA_SHELL__.invoke(arguments[0], arguments[1])"
    ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));";

// Posts a call straight to the message handler, as a page without the shell object could.
constexpr const char* kPostRaw =
    "const done = arguments[arguments.length - 1];"
    "window.webkit.messageHandlers.varnica.postMessage(JSON.stringify({cmd: arguments[0], "
    "args: {}})).then(r => done(JSON.parse(r)), e => done({ok: false, value: String(e)}));";

// The program in a driven window on a display of its own, its page loaded.
struct DrivenWindow {
  explicit DrivenWindow(std::vector<std::string> args = {})
      : driver(window_env(x, home, data, port), std::move(args)) {
    app.wait_for_line("[Server] Listening on 127.0.0.1:" + std::to_string(port));
    wait_for_page(driver, origin);
  }
  test::XSession x;
  TempDir home, data;
  const std::uint16_t port = test::free_loopback_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  WebDriverSession driver;
  test::ProgramRun& app = driver.output();
};

TEST(DesktopWindow, PageCallsItsCommandsAndOtherOriginsAreRefused) {
  DrivenWindow w;
  auto& [x, home, data, port, origin, driver, app] = w;
  TempDir other_root;

  const std::string window = visible_window(x, app);
  const std::string geometry =
      until_ok(x, app, "window geometry", {"xdotool", "getwindowgeometry", window});
  EXPECT_NE(geometry.find("Geometry: 1280x800"), std::string::npos) << geometry;
  // The gallery has rendered and a frame with it has been painted.
  wait_page(driver, "gallery on the page", "return document.body.innerText.includes('Gallery');");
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

  // Another loopback server's page gets no shell object, and its direct calls run nothing.
  const std::string other_port = std::to_string(test::free_loopback_port());
  test::ProgramRun other(std::filesystem::path("/usr/bin/python3"),
                         {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                          other_root.path().string(), other_port},
                         {});
  other.wait_for_line("Serving HTTP on");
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
  app.wait_until("second listening line", [&] { return lines_with(app, listening) == 2; });
  EXPECT_EQ(stop_phases(app), 1);
  EXPECT_EQ(command_line(program), args);
  EXPECT_EQ(test::HttpClient(port).get("/health").status, 200);
  visible_window(x, app);

  // The new run holds the instance lock again: a later launch is handed to it.
  test::ProgramRun later({}, window_env(x, home, data, port));
  app.wait_until("end of the later launch", [&] { return !later.running(); });
  EXPECT_EQ(later.wait(), 0);

  ::kill(program, SIGTERM);
  app.wait_until("two stop phases", [&] { return stop_phases(app) == 2; });
  EXPECT_TRUE(test::process_ends(program));
}

TEST(DesktopWindow, ALaterLaunchWithAVideoPlaysItInTheWindow) {
  DrivenWindow w;
  auto& [x, home, data, port, origin, driver, app] = w;
  TempDir media;
  // VP9 in Matroska: the window's media stack decodes it.
  std::filesystem::copy_file(test::media_clip(test::Clip::Vp9NoAudio), media / "clip.mkv");
  std::filesystem::copy_file(test::media_clip(test::Clip::Vp9NoAudio), media / "next.mkv");

  // Given a relative path, the later launch's own folder finds it.
  const auto launch = [&](const std::string& name) {
    test::EnvList env = window_env(x, home, data, port);
    test::ProgramRun later(std::filesystem::path("/bin/sh"),
                           {"-c", "cd \"$1\" && exec \"$2\" --svp \"$3\"", "sh",
                            media.path().string(), test::program_path().string(), name},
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
  const auto playing = [&](const std::string& not_this) {
    wait_page(driver, "video from the direct-file route with a frame shown",
              std::string("const p = (() => {") + kPlaying +
                  "})(); return p !== null && p !== arguments[0];",
              json::array({not_this}));
    return driver.execute(kPlaying).get<std::string>();
  };

  launch("clip.mkv");
  const std::string first = playing("");
  const test::HeaderList range = {{"Range", "bytes=0-99"}};
  const auto part = test::HttpClient(port).get(first, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body.size(), 100u);

  launch("next.mkv");
  const std::string second = playing(first);
  EXPECT_EQ(test::HttpClient(port).get(second, range).status, 206);
  EXPECT_EQ(test::HttpClient(port).get(first).status, 404);
}

TEST(DesktopWindow, ACloseHidesAndSigtermEndsInOrder) {
  test::XSession x;
  TempDir home, data;
  const std::uint16_t port = test::free_loopback_port();
  test::ProgramRun app({}, window_env(x, home, data, port));
  app.wait_for_line("[Server] Listening on 127.0.0.1:" + std::to_string(port));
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

}  // namespace
}  // namespace varnica
