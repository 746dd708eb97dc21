// The real program (headless) on a free loopback port with data and per-user folders of its
// own, and the calls its tests make of it: JSON requests that expect success, and polls on a
// state that read the program's output meanwhile.
#pragma once
#include "support/http_client.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace varnica::test {

class ProgramSession {
 public:
  // Starts the program and waits until it listens.
  void start();
  // Stops it with SIGTERM (a non-zero exit fails the test) and starts it again.
  void restart();

  // The JSON answer of a request that must succeed (200); {} after failing the test.
  nlohmann::json get(const std::string& target);
  nlohmann::json post(const std::string& target, const nlohmann::json& body);
  // Polls until `done` holds, two minutes at most; a hang throws, naming `what`.
  void wait_until(const std::string& what, const std::function<bool()>& done);
  // True when the task queue has nothing pending or processing.
  bool queue_idle();

  TempDir home;
  TempDir data;
  const std::uint16_t port = free_loopback_port();
  EnvList env = isolated_env(home.path(), data.path(), port);  // a test may add to it
  HttpClient client{port};
  std::unique_ptr<ProgramRun> program;
};

// Runs the Python `script` with Debian's interpreter and modules, with a JSON file holding
// `input` as its one argument; both files are written into `work`. Fails the test when the
// script fails.
void run_python_with_json(const std::string& script, const nlohmann::json& input,
                          const std::filesystem::path& work);

// Writes one plain 40x30 PNG per entry of a JSON list of {"path", "shade"}; entries of other
// shades differ in content.
void write_plain_pngs(const nlohmann::json& specs, const std::filesystem::path& work);

}  // namespace varnica::test
