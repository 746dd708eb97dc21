/*
 * Runs the program's window on its own X display and polls it until the display or the page shows
 * a wanted state. A DrivenWindow starts the driver with the environment from window_env, then
 * waits for the port and after that for the page. Display checks poll through the ProgramRun, page
 * checks through the driver's output, and both pass wait_until a text of what was seen last, so a
 * timeout can tell how far things got.
 */
#include "support/desktop_window_fixture.hpp"

#include <filesystem>
#include <stdexcept>

namespace varnica::test {

using nlohmann::json;

EnvList window_env(const XSession& x, const TempDir& home, const TempDir& data,
                   std::uint16_t port) {
  EnvList env = isolated_env(home.path(), data.path(), port);
  // Dropped before the entries of `x` are appended, so a DISPLAY from isolated_env can't stand
  // beside the private one.
  std::erase_if(env, [](const auto& kv) { return kv.first == "DISPLAY"; });
  for (auto kv : x.env()) env.push_back(kv);
  // Xvfb has no GL; no accessibility bus is running.
  env.push_back({"WEBKIT_DISABLE_COMPOSITING_MODE", "1"});
  env.push_back({"NO_AT_BRIDGE", "1"});
  std::filesystem::create_directories(home / "runtime");
  return env;
}

std::string until_ok(const XSession& x, ProgramRun& app, std::string_view what,
                     const std::vector<std::string>& command) {
  std::pair<int, std::string> last;
  app.wait_until(
      what,
      [&] {
        last = x.run(command);
        // Exit code 0 with empty output still counts as not yet, since callers use the text.
        return last.first == 0 && !last.second.empty();
      },
      [&] {
        return "exit code " + std::to_string(last.first) + ", output \"" + last.second + "\"";
      });
  return last.second;
}

std::string visible_window(const XSession& x, ProgramRun& app) {
  return until_ok(x, app, "visible window named Varnica",
                  {"xdotool", "search", "--onlyvisible", "--name", "^Varnica$"});
}

void wait_page(WebDriverSession& driver, std::string_view what, const std::string& script,
               const json& args, const json& want) {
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

// An answer such as [origin, "interactive", "object"] keeps it waiting, because the whole array
// must be equal.
void wait_for_page(WebDriverSession& driver, const std::string& origin) {
  wait_page(driver, "loaded page of " + origin + " with the shell object",
            "return [location.origin, document.readyState, typeof window.__VARNICA_SHELL__];",
            json::array(), json::array({origin, "complete", "object"}));
}

EnvList with(EnvList env, const EnvList& extra) {
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// `driver` can use x, home, data and port here because the struct declares them before it.
DrivenWindow::DrivenWindow(std::vector<std::string> args, const EnvList& extra,
                           const std::filesystem::path& binary)
    : driver(with(window_env(x, home, data, port), extra), std::move(args), binary) {
  app.wait_for_listening(port);
  wait_for_page(driver, origin);
}

}  // namespace varnica::test
