/*
 * Checks how the app's HTTP server starts and how two local-network switches are read from
 * settings.json. The settings tests write JSON texts into a temporary directory and call the
 * reader on its path. The server tests go through real sockets: one requests /health from a
 * running server, the other makes the start fail on an occupied port and inspects the returned
 * value, the state's ready flag and the captured log.
 */
#include "app/http_start.hpp"

#include "app/state.hpp"
#include "http/server.hpp"
#include "support/app_test_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnica::app {
namespace {

using test::AppTestServer;
using test::TempDir;

TEST(LocalNetworkEnabled, OnlyTheJsonValueTrue) {
  // nullopt stands for a missing file. The string "true", the number 1 and an array around a valid
  // object must all read as false, as must text that does not parse.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {R"({"network": {"local_network_enabled": true}})", true},
      {R"({"network": {"local_network_enabled": false}})", false},
      {R"({"network": {"local_network_enabled": "true"}})", false},
      {R"({"network": {"local_network_enabled": 1}})", false},
      {R"({"network": true})", false},
      {R"({"network": {}})", false},
      {R"([{"network": {"local_network_enabled": true}}])", false},
      {"{not json", false},
  };
  for (const auto& [text, enabled] : cases) {
    // A new directory for each case keeps one case's settings.json from being read by the next.
    TempDir dir;
    if (text) dir.write("settings.json", *text);
    EXPECT_EQ(read_local_network_enabled(dir.path()), enabled) << text.value_or("(no file)");
  }
}

TEST(AppHttpServer, ListensOnLoopbackAndIsReady) {
  AppTestServer server;
  EXPECT_TRUE(server.state().server_ready);
  const auto health = server.client().get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), nlohmann::json({{"status", "healthy"}}));
}

TEST(AppHttpServer, BindFailureIsLoggedAndLeavesItNotReady) {
  // Hold a loopback port so that the server cannot have it.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed sin_port lets the kernel pick a free port at bind, so getsockname must read it back
  // before it is used below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  AppTestServer running;  // for a runtime and a data directory
  auto svp = running.state().svp_snapshot;
  // The second state borrows the running server's snapshot and runtime but has its own data
  // directory and the occupied port.
  auto state = app::new_app_state(running.data_dir() / "second", port, svp, running.runtime());
  ASSERT_TRUE(state) << state.error().message;
  test::LogCapture log;
  auto server = start_app_http_server(*state);
  EXPECT_FALSE(server);
  EXPECT_FALSE((*state)->server_ready);
  EXPECT_TRUE(log.contains("[varnica_lib][ERROR] Boost.Beast server error: "));
  EXPECT_FALSE(log.contains("[Server] Listening on"));
  ::close(holder);
}

TEST(HttpStart, OnlyTheJsonTrueOpensSettings) {
  test::TempDir dir;
  const std::pair<const char*, bool> cases[] = {
      {R"({"network":{"allow_settings_local_network":true}})", true},
      {R"({"network":{"allow_settings_local_network":"true"}})", false},
      {R"({"network":{}})", false},
      {R"([1])", false},
      {"not json", false},
  };
  // Must run before the loop writes settings.json, since this is the missing-file case.
  EXPECT_FALSE(read_allow_settings_local_network(dir.path()));
  for (const auto& [text, expected] : cases) {
    dir.write("settings.json", text);
    EXPECT_EQ(read_allow_settings_local_network(dir.path()), expected) << text;
  }
}

}  // namespace
}  // namespace varnica::app
