// The real program with a transcode running when it ends: SIGTERM stops FFmpeg and removes
// the work folder before the process ends; after kill -9 FFmpeg ends with it and the next
// start removes the folder left behind.
#include "support/http_client.hpp"
#include "support/media_clips.hpp"
#include "support/program_run.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <thread>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using test::ProgramRun;
using test::TempDir;

// Runs the program on temporary data, home and temp folders. A test calls start(), then play(),
// then sends a signal; both the FFmpeg processes and the work folder are found through `tmp`.
class TranscodeExit : public ::testing::Test {
 protected:
  std::unique_ptr<ProgramRun> start() {
    auto run = std::make_unique<ProgramRun>(std::vector<std::string>{"--headless"}, env);
    run->wait_for_listening(port);
    // The encoder trials of start-up done, a play answers within the client's wait.
    run->wait_for_line("[Transcode] Hardware caps: ");
    return run;
  }
  // Adds the clip's folder straight to the program's database as a watched directory and then asks
  // for the clip over HTTP. OR IGNORE leaves an existing row as it is.
  void play() {
    auto db = test::open_database(data / "library.db");
    ASSERT_TRUE(db.execute("INSERT OR IGNORE INTO watch_directories (path) VALUES (?1)",
                           clip.parent_path().string()));
    const auto r = test::HttpClient(port).post(
        "/api/settings/transcode/play", nlohmann::json({{"file_path", clip.string()}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // At least one process must mention the temp path now, or the later counts of zero would prove
    // nothing.
    ASSERT_GT(test::processes_mentioning(tmp.path().string()), 0);
  }
  bool has_work_folder() const {
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("transcode_")) return true;
    }
    return false;
  }

  const fs::path clip = test::media_clip(test::Clip::Hevc1080p);
  TempDir home;
  TempDir data;
  TempDir tmp;
  const std::uint16_t port = test::free_loopback_port();
  // Built from the members above, which must stay declared before it because members are
  // initialised in order of declaration.
  const test::EnvList env = {
      {"VARNICA_PORTABLE_DATA", data.path().string()},
      {"VARNICA_PORT", std::to_string(port)},
      {"TMPDIR", tmp.path().string()},
      {"HOME", home.path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"VARNICA_DISABLE_SINGLE_INSTANCE", "1"},
  };
};

// There is no polling after wait(): FFmpeg and the folder must be gone by the time the program has
// ended.
TEST_F(TranscodeExit, SigtermStopsTheTranscodeFirst) {
  auto run = start();
  play();
  run->send_signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0);
  EXPECT_EQ(test::processes_mentioning(tmp.path().string()), 0);
  EXPECT_FALSE(has_work_folder());
}

TEST_F(TranscodeExit, AfterKillFfmpegEndsAndTheNextStartClearsTheFolder) {
  {
    auto run = start();
    play();
    run->send_signal(SIGKILL);
    // The exit value is ignored, as a killed process has no normal one.
    run->wait();
  }
  // A killed program cannot wait for its child, so FFmpeg gets up to 600 rounds of 50 ms, about 30
  // seconds, to end.
  for (int i = 0; i < 600 && test::processes_mentioning(tmp.path().string()) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(test::processes_mentioning(tmp.path().string()), 0);
  // The folder has to survive the kill, or its absence after the next start would say nothing
  // about that start.
  EXPECT_TRUE(has_work_folder());
  auto next = start();
  EXPECT_FALSE(has_work_folder());
  next->send_signal(SIGTERM);
  EXPECT_EQ(next->wait(), 0);
}

}  // namespace
}  // namespace varnica
