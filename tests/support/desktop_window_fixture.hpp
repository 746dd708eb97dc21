// The program in its window on a private X display, its page driven over WebDriver, and the
// waits and page calls the window tests share. One test thread.
#pragma once
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver.hpp"
#include "support/x_session.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::test {

// The program's environment on `x`, every per-user folder below `home`.
EnvList window_env(const XSession& x, const TempDir& home, const TempDir& data, std::uint16_t port);

// Waits until `command` succeeds with some output (`what` names that state) and gives it.
std::string until_ok(const XSession& x, ProgramRun& app, std::string_view what,
                     const std::vector<std::string>& command);

std::string visible_window(const XSession& x, ProgramRun& app);

// Waits until `script` answers `want` (`what` names that state). A script cut short by a page
// that is still loading counts as not yet; its error is what was seen last.
void wait_page(WebDriverSession& driver, std::string_view what, const std::string& script,
               const nlohmann::json& args = nlohmann::json::array(),
               const nlohmann::json& want = true);

// Waits until the page of `origin` has loaded with the shell object defined.
void wait_for_page(WebDriverSession& driver, const std::string& origin);

// Calls a command through the page's shell object: {"ok": true, "value": ...} or
// {"ok": false, "error": ...}.
inline constexpr const char* kInvoke =
    "const done = arguments[arguments.length - 1];"
    "window.__VARNICA_SHELL__.invoke(arguments[0], arguments[1])"
    ".then(v => done({ok: true, value: v}), e => done({ok: false, error: String(e)}));";

EnvList with(EnvList env, const EnvList& extra);

// The program in a driven window on a display of its own, its page loaded; `extra` is set
// over the program's environment, `binary` is what the driver starts.
struct DrivenWindow {
  explicit DrivenWindow(std::vector<std::string> args = {}, const EnvList& extra = {},
                        const std::filesystem::path& binary = program_path());
  XSession x;
  TempDir home, data;
  const std::uint16_t port = free_loopback_port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  WebDriverSession driver;
  ProgramRun& app = driver.output();
};

}  // namespace varnica::test
