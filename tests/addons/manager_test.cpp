#include "addons/manager.hpp"

#include "platform/process.hpp"
#include "services/http_client.hpp"
#include "services/task_queue/addons.hpp"
#include "support/addon_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnica::addons {
namespace {

using namespace std::chrono_literals;
using State = AddonStatus::State;
constexpr const char* kAddon = "whisper-subtitles";

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A data folder whose Whisper add-on has a venv over Debian's Python (it sees FastAPI and
// uvicorn), and a manager that serves it on a free port with the scripts a test gives.
class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override { test::make_system_venv(addon_venv_dir(data.path(), kAddon)); }

  std::unique_ptr<AddonManager> manager(std::optional<std::string> app = std::nullopt,
                                        std::chrono::milliseconds budget = 30s) {
    AddonManagerOptions o;
    o.data_dir = data.path();
    o.health.budget = budget;
    o.health.pause = 50ms;
    o.port = [port = port](std::string_view) { return port; };
    if (app) {
      o.sources = [app = *app](std::string_view) -> std::vector<SourceFile> {
        return {{"app.py", app}};
      };
    }
    return std::make_unique<AddonManager>(std::move(o));
  }

  services::BufferedResponse get(const std::string& path, services::HeaderList headers = {}) {
    services::OutgoingRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + path;
    r.headers = std::move(headers);
    auto answer = client.send(r);
    EXPECT_TRUE(answer);
    return answer ? *answer : services::BufferedResponse{};
  }

  test::TempDir data;
  std::uint16_t port = free_port();
  services::HttpClient client;
};

TEST_F(SidecarTest, StartsServesOnlyUsAndStops) {
  test::LogCapture log;
  auto m = manager();
  ASSERT_TRUE(m->start_sidecar(kAddon));
  EXPECT_TRUE(m->status_of(kAddon)->is(State::Running));
  EXPECT_EQ(read_addon_enabled(data.path(), kAddon), true);
  EXPECT_TRUE(m->start_sidecar(kAddon));  // running already: nothing happens
  const auto token = m->sidecar_token(kAddon);
  ASSERT_TRUE(token);
  EXPECT_EQ(m->sidecar_base_url(kAddon), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(m->lookup().json_headers(kAddon).back().second, *token);

  EXPECT_EQ(get("/health").head.status, 200);
  EXPECT_EQ(get("/docs").head.status, 401);
  EXPECT_EQ(get("/docs", {{"X-Varnica-Sidecar-Token", "wrong"}}).head.status, 401);
  EXPECT_EQ(get("/docs", {{"X-Varnica-Sidecar-Token", *token}}).head.status, 200);
  EXPECT_EQ(get("/health", {{"Host", "evil.example:80"}}).head.status, 403);

  std::ifstream pid_file(addon_dir(data.path(), kAddon) / "sidecar.pid");
  int pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  ASSERT_TRUE(m->stop_addon(kAddon, false));
  EXPECT_TRUE(m->status_of(kAddon)->is(State::Installed));
  EXPECT_EQ(read_addon_enabled(data.path(), kAddon), false);
  EXPECT_FALSE(m->sidecar_base_url(kAddon));
  EXPECT_TRUE(test::process_ends(pid));
  EXPECT_TRUE(log.contains("[Addon:" + std::string(kAddon) + "][stderr]"));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(*token), std::string::npos) << line;
}

// The SVP sidecar's modules, written under the names they import one another by, start
// as one app; without vspipe or the plugins its health is degraded but answers.
TEST_F(SidecarTest, SvpSidecarRunsFromTheWrittenModules) {
  test::make_system_venv(addon_venv_dir(data.path(), "svp"));
  auto m = manager();
  ASSERT_TRUE(m->start_sidecar("svp"));
  const auto health = get("/health");
  EXPECT_EQ(health.head.status, 200);
  EXPECT_NE(health.body.find("\"svp_plugins_available\""), std::string::npos) << health.body;
  const auto token = m->sidecar_token("svp");
  ASSERT_TRUE(token);
  EXPECT_EQ(get("/svp/sessions/none").head.status, 401);
  const auto missing = get("/svp/sessions/none", {{"X-Varnica-Sidecar-Token", *token}});
  EXPECT_EQ(missing.head.status, 404);
  EXPECT_NE(missing.body.find("session_not_found"), std::string::npos) << missing.body;
  EXPECT_TRUE(m->stop_addon("svp", false));
}

TEST_F(SidecarTest, StartsThatCannotSucceedEndInAnError) {
  {  // the port is taken
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    auto m = manager();
    const auto r = m->start_sidecar(kAddon);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to spawn addon sidecar: Port " + std::to_string(port) + " is already in use");
    EXPECT_EQ(m->status_of(kAddon)->error, r.error());
  }
  const std::string unhealthy = "Addon 'whisper-subtitles' failed to become healthy within 1s";
  {  // the app dies at once: the wait ends without using its budget
    auto m = manager("raise SystemExit(3)\n", 600s);
    const auto r = m->start_sidecar(kAddon);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("failed to become healthy"), std::string::npos);
  }
  {  // /health answers 503 for the whole budget
    auto m = manager(
        "from fastapi import FastAPI, Response\napp = FastAPI()\n"
        "@app.get('/health')\ndef health():\n    return Response(status_code=503)\n",
        1s);
    const auto r = m->start_sidecar(kAddon);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), unhealthy);
    EXPECT_EQ(m->status_of(kAddon)->error, unhealthy);
    EXPECT_FALSE(m->sidecar_token(kAddon));
  }
}

TEST_F(SidecarTest, RefusalsChangeNothing) {
  auto m = manager();
  struct Case {
    const char* id;
    const char* start;
    const char* stop;
  };
  const std::vector<Case> cases = {
      {"lada", "Addon 'lada' is started only for an owned playback session",
       "Addon 'lada' is stopped with its owned playback session"},
      {"wd14-sidecar", "Addon 'wd14-sidecar' does not require a sidecar",
       "Addon 'wd14-sidecar' does not require a sidecar"},
      {"nope", "Unknown addon: nope", "Unknown addon: nope"},
      {"cast", "Addon 'cast' is not installed", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m->start_sidecar(c.id).error(), c.start);
    if (c.stop) {
      EXPECT_EQ(m->stop_addon(c.id, false).error(), c.stop);
    }
  }
  m->set_addon_status(kAddon, AddonStatus::of(State::Repairing));
  EXPECT_EQ(m->start_sidecar(kAddon).error(),
            "Addon 'whisper-subtitles' is already changing state");
  EXPECT_EQ(m->stop_addon(kAddon, false).error(), "Addon 'whisper-subtitles' is being repaired");
  EXPECT_TRUE(m->stop_addon(kAddon, true));
  EXPECT_TRUE(m->status_of(kAddon)->is(State::Repairing));
  m->set_addon_status(kAddon, AddonStatus::failed("earlier"));
  // Not running and the venv gone: a stop settles on not installed.
  fs::remove_all(addon_venv_dir(data.path(), kAddon));
  EXPECT_TRUE(m->stop_addon(kAddon, false));
  EXPECT_TRUE(m->status_of(kAddon)->is(State::NotInstalled));
}

TEST_F(SidecarTest, ShutdownStopsAndTheNextRunResumes) {
  int pid = 0;
  {
    auto m = manager();
    ASSERT_TRUE(m->start_sidecar(kAddon));
    std::ifstream(addon_dir(data.path(), kAddon) / "sidecar.pid") >> pid;
    m->shutdown();
    EXPECT_TRUE(m->status_of(kAddon)->is(State::Stopped));
    EXPECT_EQ(m->start_sidecar(kAddon).error(), "Application shutdown is in progress");
  }
  EXPECT_TRUE(test::process_ends(pid));
  EXPECT_EQ(read_addon_enabled(data.path(), kAddon), true);
  auto next = manager();
  next->resume_enabled_sidecars();
  EXPECT_TRUE(next->status_of(kAddon)->is(State::Running));
}

// A sidecar that ends without being asked to: its status follows at once, the wish to run it
// stays, and Start (or one restart by a task) brings it back; a stop is not such an end.
TEST_F(SidecarTest, AnEndNobodyAskedForShowsInTheStatusAndStartBringsItBack) {
  constexpr const char* kEnding =
      "import os, sys\nfrom fastapi import FastAPI\napp = FastAPI()\n"
      "@app.get('/health')\ndef health():\n    return {'status': 'ok'}\n"
      "@app.post('/end/{code}')\ndef end(code: int):\n"
      "    print('first words', flush=True)\n"
      "    print('last words', code, file=sys.stderr, flush=True)\n"
      "    os._exit(code)\n";
  struct Case {
    const char* how;  // "kill" or the exit code
    State state;
    std::string error_start;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"kill", State::Error, "Sidecar exited unexpectedly (signal 9)", "(signal 9)"},
      {"3", State::Error, "Sidecar exited unexpectedly (exit status 3): last words 3",
       "(exit status 3)"},
      {"0", State::Stopped, "", "(exit status 0)"},
  };
  auto m = manager(kEnding);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    test::LogCapture log;
    ASSERT_TRUE(m->start_sidecar(kAddon));
    int pid = 0;
    std::ifstream(addon_dir(data.path(), kAddon) / "sidecar.pid") >> pid;
    ASSERT_GT(pid, 0);
    if (std::string(c.how) == "kill") {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    } else {
      services::OutgoingRequest r;
      r.method = "POST";
      r.url = "http://127.0.0.1:" + std::to_string(port) + "/end/" + c.how;
      (void)client.send(r);  // the connection ends with the process
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (m->status_of(kAddon)->is(State::Running) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    const auto status = *m->status_of(kAddon);
    EXPECT_TRUE(status.is(c.state));
    EXPECT_EQ(status.error.substr(0, c.error_start.size()), c.error_start);
    // What it wrote while starting says nothing of why it ended.
    EXPECT_EQ(status.error.find("Uvicorn running"), std::string::npos) << status.error;
    EXPECT_TRUE(
        log.contains("[AddonManager] Addon 'whisper-subtitles' exited unexpectedly " + c.logged));
    EXPECT_FALSE(m->sidecar_base_url(kAddon));
    EXPECT_FALSE(fs::exists(addon_dir(data.path(), kAddon) / "sidecar.pid"));
    EXPECT_EQ(read_addon_enabled(data.path(), kAddon), true);
    EXPECT_TRUE(test::process_ends(pid));
    if (c.state == State::Stopped) {
      // A task's restart: once for the end, then the sidecar runs and nothing more happens.
      EXPECT_TRUE(m->restart_exited_sidecar(kAddon));
      EXPECT_FALSE(m->restart_exited_sidecar(kAddon));
      EXPECT_TRUE(log.contains("[AddonManager] Restarting addon 'whisper-subtitles'"));
    } else {
      ASSERT_TRUE(m->start_sidecar(kAddon));
    }
    EXPECT_TRUE(m->status_of(kAddon)->is(State::Running));
    EXPECT_EQ(get("/health").head.status, 200);
    ASSERT_TRUE(m->stop_addon(kAddon, false));
  }
  // After a stop nothing restarts it.
  EXPECT_FALSE(m->restart_exited_sidecar(kAddon));
  EXPECT_TRUE(m->status_of(kAddon)->is(State::Installed));
}

// A user's stop and the restart after an end nobody asked for: whichever moment the stop
// lands at, before the restart or while it waits for the new sidecar's health, the add-on
// ends stopped and stays so.
TEST_F(SidecarTest, AStopDuringARestartAfterACrashLeavesTheAddonStopped) {
  // Slow to become healthy, so a stop can land while the restart waits for it.
  constexpr const char* kSlow =
      "import os, time\nfrom fastapi import FastAPI\ntime.sleep(1)\napp = FastAPI()\n"
      "@app.get('/health')\ndef health():\n    return {'status': 'ok'}\n";
  auto m = manager(kSlow);
  const auto crash = [&] {
    ASSERT_TRUE(m->start_sidecar(kAddon));
    int pid = 0;
    std::ifstream(addon_dir(data.path(), kAddon) / "sidecar.pid") >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (m->status_of(kAddon)->is(State::Running) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(m->status_of(kAddon)->is(State::Error));
  };
  const auto stays_stopped = [&] {
    EXPECT_TRUE(m->status_of(kAddon)->is(State::Installed));
    EXPECT_EQ(read_addon_enabled(data.path(), kAddon), false);
    EXPECT_FALSE(m->sidecar_base_url(kAddon));
    EXPECT_FALSE(m->restart_exited_sidecar(kAddon));
    EXPECT_TRUE(m->status_of(kAddon)->is(State::Installed));
  };
  {
    SCOPED_TRACE("stop before the restart");
    crash();
    ASSERT_TRUE(m->stop_addon(kAddon, false));
    stays_stopped();
  }
  {
    SCOPED_TRACE("stop while the restart waits for health");
    crash();
    bool restarted = true;
    std::thread restart([&] { restarted = m->restart_exited_sidecar(kAddon); });
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!m->status_of(kAddon)->is(State::Starting) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(m->stop_addon(kAddon, false));
    restart.join();
    EXPECT_FALSE(restarted);
    stays_stopped();
  }
}

// A group left by a run that was killed outright is found by its record and ended.
TEST(RecordedGroup, OnlyTheRecordedGroupIsKilled) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::OutputMode::Pipe;
  auto child = platform::Process::spawn("/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, o);
  ASSERT_TRUE(child);
  const int out = child->take_stdout();
  char buf[32];
  ASSERT_GT(::read(out, buf, sizeof buf), 0);  // the background sleep has started
  ::close(out);
  const int pgid = child->pid();
  const auto start = platform::process_start_time(pgid);
  ASSERT_TRUE(start);
  EXPECT_EQ(platform::kill_recorded_group(pgid, *start + 1), 0);  // a newer process of that id
  EXPECT_EQ(platform::kill_recorded_group(pgid, *start), 2);
  EXPECT_EQ(child->wait().exit_code, -1);
}

}  // namespace
}  // namespace varnica::addons
