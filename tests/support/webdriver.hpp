// The program's window driven over WebDriver: WebKitWebDriver on a free loopback port starts
// the program with --automation as its browser and runs scripts in its page. The driver's
// output carries the program's. Construction throws std::runtime_error when the session
// cannot start; destruction ends the session and the driver. One test thread.
#pragma once
#include "support/http_client.hpp"
#include "support/program_run.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace varnica::test {

class WebDriverSession {
 public:
  // `env` is the program's environment (the display's included); `args` come after
  // --automation.
  WebDriverSession(const EnvList& env, std::vector<std::string> args = {});
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // The driver's output, the program's lines among it.
  ProgramRun& output() { return driver_; }
  // The program's process id.
  pid_t program_pid() const;

  // Runs `script` as a function body with `args`; gives its return value.
  nlohmann::json execute(const std::string& script,
                         const nlohmann::json& args = nlohmann::json::array());
  // Runs `script` with a callback as its last argument; gives what it passes the callback.
  nlohmann::json execute_async(const std::string& script,
                               const nlohmann::json& args = nlohmann::json::array());
  // Loads `url` in the window.
  void navigate(const std::string& url);

 private:
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body);

  std::uint16_t port_;
  ProgramRun driver_;
  std::string session_;
};

}  // namespace varnica::test
