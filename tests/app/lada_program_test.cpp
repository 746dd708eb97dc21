// The restoration add-on's install in the real program, stopped by SIGTERM while it waits on
// the network, and the next start's recovery of an interrupted activation. The program
// trusts only its built-in release, so the install is held at the manifest's download: the
// standard https_proxy variable sends it to a proxy here that never answers its CONNECT.
#include "support/http_client.hpp"
#include "support/lada_fixture.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A proxy that reads each client's request head and then holds the connection silent.
class SilentProxy {
 public:
  SilentProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen for the proxy");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentProxy() {
    stopping_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first request line received, waiting up to a minute; "" when none came.
  std::string first_request() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [&] { return !requests_.empty(); });
    return requests_.empty() ? "" : requests_.front();
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      held_.push_back(fd);
      std::string head;
      char c = 0;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
      std::lock_guard lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n")));
      cv_.notify_all();
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::vector<int> held_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The names in `folder`; none when it does not exist.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LadaProgram, SigtermCancelsAnInstallAndTheNextStartRecovers) {
  test::TempDir home, data;
  fs::create_directories(home / "runtime");
  const std::uint16_t port = test::free_loopback_port();
  SilentProxy proxy;
  test::EnvList env = test::isolated_env(home.path(), data.path(), port);
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.emplace_back(name, proxy.url());
  for (const char* name : {"no_proxy", "NO_PROXY"}) env.emplace_back(name, "");
  auto program = std::make_unique<test::ProgramRun>(std::vector<std::string>{"--headless"}, env);
  program->wait_for_listening(port);

  auto install = std::async(std::launch::async, [port] {
    test::HttpClient client(port);
    client.quiet_failures = true;
    return client.post("/api/addons/lada/install", R"({"accepted_license":true})");
  });
  EXPECT_EQ(proxy.first_request().rfind("CONNECT github.com:443 ", 0), 0u);
  test::HttpClient client(port);
  EXPECT_EQ(client.get("/api/addons/lada").json()["addon"]["installation_progress"]["stage"],
            "resolving");

  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0) << "the program's exit on SIGTERM";
  // The request in flight is answered before its connection closes, saying why it ended: the
  // cancelled install, or the stop itself had the install not ended within the stop's grace.
  const auto answer = install.get();
  EXPECT_NE(answer.status, 0) << "the install request got no answer";
  if (answer.status == 503) {
    EXPECT_EQ(answer.json()["detail"], "The program is stopping");
  } else if (answer.status != 0) {
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.json()["detail"],
              "Failed to install addon 'lada': LADA installation was cancelled");
  }
  EXPECT_EQ(folder_names(data / "addons"), std::vector<std::string>{});

  // An activation cut short between its renames: the deployment moved aside as the backup,
  // the new one still in staging.
  const fs::path active = data / "addons/lada";
  test::install_lada_deployment(active, test::lada_printing_script(test::lada_ready_report()));
  fs::rename(active, data / "addons/.lada-backup-1");
  test::install_lada_deployment(data / "addons/.lada-staging-2", "exit 0");
  program = std::make_unique<test::ProgramRun>(std::vector<std::string>{"--headless"}, env);
  program->wait_for_listening(port);
  const std::string verified = "[AddonManager] LADA startup verification finished with";
  program->wait_until(verified, [&] {
    return std::any_of(program->lines().begin(), program->lines().end(),
                       [&](const std::string& l) { return l.find(verified) != std::string::npos; });
  });
  EXPECT_EQ(folder_names(data / "addons"), std::vector<std::string>{"lada"});
  EXPECT_TRUE(fs::exists(data / "addons/lada/deployment.json"));
  EXPECT_EQ(client.get("/api/addons/lada").json()["addon"]["status"], "installed");
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

// A readiness probe whose runtime never answers does not hold up the stop: the stop ends it.
TEST(LadaProgram, SigtermEndsARunningReadinessProbe) {
  test::TempDir home, data;
  fs::create_directories(home / "runtime");
  const std::uint16_t port = test::free_loopback_port();
  test::install_lada_deployment(data / "addons/lada", "sleep 600");
  auto program = std::make_unique<test::ProgramRun>(
      std::vector<std::string>{"--headless"}, test::isolated_env(home.path(), data.path(), port));
  program->wait_for_listening(port);
  test::HttpClient client(port);
  program->wait_until("the startup probe", [&] {
    const auto lada = client.get("/api/addons/lada").json();
    return lada["addon"].value("readiness", nlohmann::json::object()).value("status", "") ==
           "probing";
  });
  program->send_signal(SIGTERM);
  auto exited = std::async(std::launch::async, [&] { return program->wait(); });
  ASSERT_EQ(exited.wait_for(60s), std::future_status::ready) << "the program outlived its stop";
  EXPECT_EQ(exited.get(), 0);
}

}  // namespace
}  // namespace varnica
