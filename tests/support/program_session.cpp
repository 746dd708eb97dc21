/*
 * Drives one running program over HTTP and restarts it on request. The port, environment and
 * folders belong to the session, not to the process, so a restarted program finds its earlier data
 * and the same client still reaches it. start() must come before the other calls, which use
 * `program`.
 */
#include "support/program_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace varnica::test {

void ProgramSession::start() {
  // isolated_env() names this folder as XDG_RUNTIME_DIR.
  std::filesystem::create_directories(home.path() / "runtime");
  // The assignment destroys the old ProgramRun only after the new one has started, so restart()
  // must first wait for the old process to end and release the port.
  program = std::make_unique<ProgramRun>(std::vector<std::string>{"--headless"}, env);
  program->wait_for_listening(port);
}

void ProgramSession::restart() {
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0) << "the program's exit on SIGTERM";
  start();
}

nlohmann::json ProgramSession::get(const std::string& target) {
  const auto answer = client.get(target);
  EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
  // EXPECT_EQ records the failure without leaving the function, so the caller goes on with an
  // empty object.
  return answer.status == 200 ? answer.json() : nlohmann::json::object();
}

nlohmann::json ProgramSession::post(const std::string& target, const nlohmann::json& body) {
  const auto answer = client.post(target, body.dump());
  EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
  return answer.status == 200 ? answer.json() : nlohmann::json::object();
}

void ProgramSession::wait_until(const std::string& what, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    // Emptying the pipe on each round keeps the program from blocking on its output while the test
    // polls.
    program->drain();
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("never: " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ProgramSession::queue_idle() {
  const nlohmann::json counts = get("/api/library/queue")["by_status"];
  // Goes by whether the keys are present, not by their numbers.
  return !counts.contains("pending") && !counts.contains("processing");
}

void run_python_with_json(const std::string& script, const nlohmann::json& input,
                          const std::filesystem::path& work) {
  const auto script_file = work / "script.py";
  const auto input_file = work / "input.json";
  // Each temporary stream closes at the end of its statement, so both files are complete before
  // Python starts.
  std::ofstream(script_file) << script;
  std::ofstream(input_file) << input.dump();
  const std::string command =
      "/usr/bin/python3 '" + script_file.string() + "' '" + input_file.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

void write_plain_pngs(const nlohmann::json& specs, const std::filesystem::path& work) {
  // The shade is the red channel: 200 gives the colour (200, 120, 60).
  run_python_with_json(R"(
import json, sys
from PIL import Image

for spec in json.load(open(sys.argv[1])):
    Image.new("RGB", (40, 30), (spec["shade"], 120, 60)).save(spec["path"], "PNG")
)",
                       specs, work);
}

}  // namespace varnica::test
