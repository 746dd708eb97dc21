/*
 * Starts the real program headless for the add-on suites and gives them helpers to talk to it. The
 * constructor prepares the wheels and environment first, since the program receives them at
 * launch, and returns once the port is listening.
 */
#include "app/sidecar_program.hpp"

#include "services/http_client.hpp"
#include "support/addon_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace varnica::test {

using namespace std::chrono_literals;

SidecarProgram::SidecarProgram(FakeUpstream::Responder model_host, const EnvList& extra)
    : models(std::move(model_host)) {
  write_wheels(wheels.path(), debian_fixup_wheels());
  write_wheels(wheels.path(), model_library_wheels());
  EnvList env = isolated_env(home.path(), data.path(), port);
  // getenv gives null when PATH is unset, and a string cannot be built from null. Putting /usr/bin
  // first makes the system's Python win over others.
  const char* path = std::getenv("PATH");
  env.insert(env.end(), {{"PATH", std::string("/usr/bin:") + (path ? path : "")},
                         {"PIP_NO_INDEX", "1"},
                         {"PIP_FIND_LINKS", wheels.path().string()},
                         {"PIP_DISABLE_PIP_VERSION_CHECK", "1"},
                         {"VARNICA_ADDON_SYSTEM_PACKAGES", "1"},
                         {"VARNICA_MODEL_BASE_URL", models.base_url()}});
  env.insert(env.end(), extra.begin(), extra.end());
  program = std::make_unique<ProgramRun>(std::vector<std::string>{"--headless"}, env);
  program->wait_for_listening(port);
}

std::pair<int, nlohmann::json> SidecarProgram::post_long(const std::string& target,
                                                         const std::string& body) {
  services::HttpClient http;
  services::OutgoingRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + target;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  r.timeout = 600s;
  auto answer = http.send(r);
  // Status 0 means that no answer came; an answer whose body is not JSON keeps its status with a
  // discarded value.
  if (!answer) return {0, nlohmann::json()};
  return {answer->head.status, nlohmann::json::parse(answer->body, nullptr, false)};
}

void SidecarProgram::wait_until(const std::string& what, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    // Output is taken up on each pass so that it does not pile up unread during a long wait.
    program->drain();
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("never: " + what);
    std::this_thread::sleep_for(20ms);
  }
}

std::int64_t SidecarProgram::watch(const std::filesystem::path& folder,
                                   const nlohmann::json& members) {
  nlohmann::json body = members;
  // Set after the copy, so `folder` wins over a "path" in `members`.
  body["path"] = folder.string();
  const auto added = client.post("/api/directories", body.dump());
  // EXPECT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(added.status, 200) << added.body;
  return added.json().value("id", std::int64_t{-1});
}

}  // namespace varnica::test
