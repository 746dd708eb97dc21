// Add-ons across runs of the real program: a sidecar started through the API ends with the
// program (SIGTERM or SIGKILL) and is resumed by the next start; after a stop no start
// resumes it; an uninstall removes its folder. The add-on serves on its catalog port.
#include "addons/files.hpp"
#include "services/http_client.hpp"
#include "support/addon_fixture.hpp"
#include "support/http_client.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kWhisper = "whisper-subtitles";
constexpr std::uint16_t kWhisperPort = 18003;

class SidecarProgram : public ::testing::Test {
 protected:
  void SetUp() override { test::make_system_venv(addons::addon_venv_dir(data.path(), kWhisper)); }

  std::unique_ptr<test::ProgramRun> start() {
    auto run = std::make_unique<test::ProgramRun>(
        std::vector<std::string>{"--headless"}, test::isolated_env(home.path(), data.path(), port));
    run->wait_for_listening(port);
    return run;
  }
  json record() { return client.get(std::string("/api/addons/") + kWhisper).json().at("addon"); }
  int sidecar_pid() {
    std::ifstream in(addons::addon_dir(data.path(), kWhisper) / "sidecar.pid");
    int pid = 0;
    in >> pid;
    return pid;
  }

  test::TempDir home;
  test::TempDir data;
  const std::uint16_t port = test::free_loopback_port();
  test::HttpClient client{port};
};

TEST_F(SidecarProgram, EndsWithTheProgramResumesAndStaysStoppedAfterAStop) {
  const std::string base = std::string("/api/addons/") + kWhisper;
  int pid = 0;
  {
    auto run = start();
    ASSERT_EQ(client.post(base + "/start", "", "").status, 200);
    EXPECT_EQ(record().at("status"), "running");
    // The sidecar expects its Host as 127.0.0.1:<port>, as the program's own client sends it.
    const auto sidecar_status = [](const std::string& path) {
      services::OutgoingRequest r;
      r.url = "http://127.0.0.1:" + std::to_string(kWhisperPort) + path;
      auto answer = services::HttpClient().send(r);
      return answer ? answer->head.status : 0;
    };
    EXPECT_EQ(sidecar_status("/health"), 200);
    EXPECT_EQ(sidecar_status("/docs"), 401);
    pid = sidecar_pid();
    ASSERT_GT(pid, 0);
    run->send_signal(SIGTERM);
    EXPECT_EQ(run->wait(), 0);
    EXPECT_TRUE(test::process_ends(pid));
    bool forwarded = false;
    for (const auto& line : run->lines())
      forwarded |= line.find("[Addon:whisper-subtitles]") != std::string::npos;
    EXPECT_TRUE(forwarded);
  }
  EXPECT_EQ(addons::read_addon_enabled(data.path(), kWhisper), true);
  {
    auto run = start();
    run->wait_for_line("[AddonManager] Successfully resumed addon 'whisper-subtitles'");
    EXPECT_EQ(record().at("status"), "running");
    pid = sidecar_pid();
    run->send_signal(SIGKILL);
    run->wait();
  }
  {
    // Killed outright, the program took its sidecar's group along; the next start resumes.
    auto run = start();
    EXPECT_TRUE(test::process_ends(pid));
    run->wait_for_line("[AddonManager] Successfully resumed addon 'whisper-subtitles'");
    ASSERT_EQ(client.post(base + "/stop", "", "").status, 200);
    EXPECT_EQ(json::parse(data.read("addons/whisper-subtitles/state.json")),
              json({{"enabled", false}}));
    run->send_signal(SIGTERM);
    EXPECT_EQ(run->wait(), 0);
  }
  {
    auto run = start();
    run->wait_for_line("[AddonManager] Addon resume complete (0 addon(s) started)");
    EXPECT_EQ(record().at("status"), "installed");
    EXPECT_EQ(client.post(base + "/uninstall", "", "").status, 200);
    EXPECT_FALSE(fs::exists(data / "addons/whisper-subtitles"));
    EXPECT_EQ(record().at("status"), "not_installed");
    EXPECT_EQ(record().at("installed"), false);
  }
}

// A sidecar killed as a crash would be: the add-on's record shows the end with its signal
// at once, Start launches it again, and the wish to run it was kept throughout.
TEST_F(SidecarProgram, AKilledSidecarShowsItsEndAndStartLaunchesItAgain) {
  const std::string base = std::string("/api/addons/") + kWhisper;
  auto run = start();
  ASSERT_EQ(client.post(base + "/start", "", "").status, 200);
  const int pid = sidecar_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  run->wait_until("the sidecar's end", [&] { return record().at("status") != "running"; });
  const json status = record().at("status");
  ASSERT_TRUE(status.is_object()) << status.dump();
  EXPECT_EQ(status.at("error").get<std::string>().rfind("Sidecar exited unexpectedly (signal 9)", 0),
            0u)
      << status.dump();
  run->wait_for_line("[AddonManager] Addon 'whisper-subtitles' exited unexpectedly (signal 9)");
  EXPECT_EQ(addons::read_addon_enabled(data.path(), kWhisper), true);

  ASSERT_EQ(client.post(base + "/start", "", "").status, 200);
  EXPECT_EQ(record().at("status"), "running");
  EXPECT_NE(sidecar_pid(), pid);
  run->send_signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0);
}

}  // namespace
}  // namespace varnica
