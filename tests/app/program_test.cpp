// The real program, started as users start it: a temporary portable data directory and port,
// and every per-user folder pointed at temporary folders.
#include "support/http_client.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <csignal>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;
using test::TempDir;

// Runs the built program as a child process and judges it from outside, by its log lines, HTTP
// answers, exit codes and the files it leaves. Each test gets fresh home and data folders and a
// free port from the fixture, and every launch in a test shares one environment, so a later launch
// meets the state and the running instance of an earlier one. The lambda for env reads home, data
// and port, so these must stay declared above it: members are initialised in declaration order.
class Program : public ::testing::Test {
 protected:
  TempDir home;
  TempDir data;
  const std::uint16_t port = test::free_loopback_port();
  const test::EnvList env = [this] {
    auto env = test::isolated_env(home.path(), data.path(), port);
    env.emplace_back("VARNICA_DISABLE_SINGLE_INSTANCE", "0");
    return env;
  }();
};

TEST_F(Program, StartsServesHandsOverALaterLaunchAndEndsOnSigterm) {
  fs::create_directories(home / "runtime");
  ProgramRun first({"--headless"}, env);
  first.wait_for_line("[varnica_lib][INFO] [Startup] Data dir: " + data.path().string());
  first.wait_for_line("[Startup] Frontend dir: ");
  // The client below may connect only once this line has appeared; an earlier request could find
  // the port still closed.
  first.wait_for_line("[varnica_lib::server][INFO] [Server] Listening on 127.0.0.1:" +
                      std::to_string(port));

  test::HttpClient client(port);
  const auto health = client.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), nlohmann::json({{"status", "healthy"}}));
  const auto api = client.get("/api");
  EXPECT_EQ(api.json().at("name"), "Varnica");
  EXPECT_EQ(api.json().at("status"), "running");
  EXPECT_TRUE(api.json().contains("version"));
  const auto post = client.post("/health", "");
  EXPECT_EQ(post.status, 405);
  EXPECT_TRUE(post.has_header("allow"));

  // The space in the name shows that the path reaches the other process as one argument.
  const auto picture = home.write("a clip.png", "not really a picture");
  ProgramRun second({"--svp", picture.string()}, env);
  // No signal is sent to this launch: it has to end by itself with 0 while the first keeps
  // running.
  EXPECT_EQ(second.wait(), 0);
  first.wait_for_line("[DirectFile] opening media from second instance a clip.png");

  // SIGTERM runs the stop phase, which closes the listener before the program ends.
  first.send_signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);

  // A first launch with a media file keeps it for the page.
  ProgramRun with_media({"--headless", picture.string()}, env);
  // The first process has been waited for by now, so this launch finds no running instance and
  // handles the file itself.
  with_media.wait_for_line("[varnica_lib][INFO] [DirectFile] captured startup video a clip.png");
  with_media.send_signal(SIGTERM);
  EXPECT_EQ(with_media.wait(), 0);

  for (const char* entry : {"library.db", "settings.json", "directories", "thumbnails"}) {
    EXPECT_TRUE(fs::exists(data / entry)) << entry;
  }
  EXPECT_TRUE(nlohmann::json::parse(data.read("settings.json")).contains("library_uuid"));
  struct stat st {};
  ASSERT_EQ(::stat((data / ".credentials/jwt-signing-secret").c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::exists(home / "config/varnica/dpapi.key"));
  EXPECT_NE(home.read("state/varnica/logs/varnica.log").find("[Startup] Data dir: "),
            std::string::npos);
}

TEST_F(Program, HelpStartsNothingAndUnknownOptionsAreSkipped) {
  ProgramRun help({"--help"}, env);
  EXPECT_EQ(help.wait(), 0);
  // Stops the test here on empty output, since front() on an empty container is undefined.
  ASSERT_FALSE(help.lines().empty());
  EXPECT_EQ(help.lines().front(), "Usage: varnica [OPTIONS] [MEDIA_FILE]");
  bool names_env = false;
  for (const auto& line : help.lines()) names_env |= line.find("VARNICA_PORT") != std::string::npos;
  EXPECT_TRUE(names_env);
  EXPECT_FALSE(fs::exists(data / "library.db"));

  // An option the program does not know is skipped (launchers add their own), so help still
  // answers and nothing starts.
  ProgramRun unknown({"--bogus", "--help"}, env);
  EXPECT_EQ(unknown.wait(), 0);
  ASSERT_FALSE(unknown.lines().empty());
  EXPECT_EQ(unknown.lines().front(), "Usage: varnica [OPTIONS] [MEDIA_FILE]");
  EXPECT_FALSE(fs::exists(data / "library.db"));
}

TEST_F(Program, FatalStartUpErrorEndsWithANonZeroCode) {
  // An empty array is valid JSON, so parsing succeeds and the start fails on the check for an
  // object.
  data.write("settings.json", "[]");
  ProgramRun run({}, env);
  EXPECT_NE(run.wait(), 0);
  bool reported = false;
  for (const auto& line : run.lines()) {
    reported |= line.find("Failed to initialize app state: settings.json is not a JSON object") !=
                std::string::npos;
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace varnica
