// SIGTERM while the real program is busy: list requests in flight, an import running and event
// streams open. It must still end cleanly, its databases whole, with nothing left to repair.
#include "support/image_fixture.hpp"
#include "support/program_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace varnica {
namespace {

namespace fs = std::filesystem;

class StopUnderLoad : public ::testing::Test, protected test::ProgramSession {
 protected:
  test::TempDir media;
};

TEST_F(StopUnderLoad, SigtermEndsCleanlyWithEveryDatabaseCheckpointed) {
  constexpr int kPictures = 400;
  constexpr int kListers = 100;
  constexpr int kStreams = 50;
  for (int i = 0; i < kPictures; ++i)
    test::write_solid_image(media / ("p" + std::to_string(i) + ".png"), 64, 48,
                            {double(i % 256), double(i / 2 % 256), 90});
  start();
  post("/api/directories", {{"path", media.path().string()}, {"auto_tag", false}});
  wait_until("the import is under way",
             [&] { return get("/api/images?per_page=1").value("total", 0) > 0; });

  std::vector<test::EventStream> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(client.open_stream("/api/library/events"));
    ASSERT_EQ(streams.back().status(), 200);
  }
  std::atomic<bool> stopping = false;
  std::atomic<int> answered = 0;
  std::vector<std::thread> listers;
  for (int i = 0; i < kListers; ++i) {
    listers.emplace_back([&, i] {
      test::HttpClient own(port);
      own.quiet_failures = true;  // the program goes away under them
      while (!stopping) {
        const auto r = own.get("/api/images?per_page=50&page=" + std::to_string(1 + i % 4));
        if (r.status != 200) return;  // the program is going away
        ++answered;
      }
    });
  }
  wait_until("list requests are answered", [&] { return answered.load() >= kListers; });

  const auto sent = std::chrono::steady_clock::now();
  program->send_signal(SIGTERM);
  const int code = program->wait();
  const auto took = std::chrono::steady_clock::now() - sent;
  stopping = true;
  for (auto& t : listers) t.join();
  EXPECT_EQ(code, 0);
  RecordProperty("stop_ms",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  for (auto& stream : streams) EXPECT_TRUE(stream.ends()) << "an event stream outlived the program";

  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    if (entry.path().filename().string().ends_with(".db-wal")) {
      EXPECT_EQ(fs::file_size(entry.path()), 0u) << entry.path() << " was not checkpointed";
    }
  }

  // The next start finds nothing to repair and finishes the import it was stopped in.
  start();
  wait_until("the import completes", [&] {
    return queue_idle() && get("/api/images?per_page=1").value("total", 0) == kPictures;
  });
  for (const std::string& line : program->lines()) {
    EXPECT_EQ(line.find("[DbResilience]"), std::string::npos) << line;
  }
}

// Web downloads that never end, two running (each with a child of its own, as a merge's
// FFmpeg is) and the rest queued: SIGTERM runs the stop phase, which ends the running ones
// with their children before the program ends with 0, so nothing of them is left behind.
TEST(StopWithDownloads, SigtermEndsRunningAndQueuedWebDownloads) {
  constexpr int kDownloads = 40;
  constexpr int kRunningDownloads = 2;
  test::TempDir home, data, bin;
  const auto stand_in = bin / "yt-dlp";
  test::write_file(stand_in,
                   "#!/usr/bin/python3\nimport sys, time\n"
                   "if sys.argv[1:] == ['--version']:\n    print('2023.03.04')\n    sys.exit(0)\n"
                   "import subprocess\n"
                   "subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(3600)',"
                   " sys.argv[0] + '-merge'])\n"
                   "time.sleep(3600)\n");
  fs::permissions(stand_in, fs::perms::owner_all);
  const std::uint16_t port = test::free_loopback_port();
  test::EnvList env = test::isolated_env(home.path(), data.path(), port);
  env.push_back({"PATH", bin.path().string() + ":" + std::getenv("PATH")});
  test::ProgramRun program({}, env);
  program.wait_for_listening(port);

  std::vector<std::thread> callers;
  // A failed wait must not leave the callers joinable: they end once the program does.
  struct KillThenJoin {
    test::ProgramRun& program;
    std::vector<std::thread>& callers;
    ~KillThenJoin() {
      if (program.running()) program.send_signal(SIGKILL);
      for (auto& c : callers)
        if (c.joinable()) c.join();
    }
  } end_of_test{program, callers};
  for (int i = 0; i < kDownloads; ++i) {
    callers.emplace_back([port, i] {
      test::HttpClient own(port);
      own.quiet_failures = true;  // the later ones are cut off by the program's end
      own.post("/api/settings/svp/web/play",
               nlohmann::json{{"url", "https://videos.example/" + std::to_string(i)}}.dump());
    });
  }
  program.wait_until("both download slots taken with their children", [&] {
    return test::processes_mentioning(stand_in.string() + "-merge") >= kRunningDownloads;
  });
  // The server still answers while downloads wait.
  EXPECT_EQ(test::HttpClient(port).get("/api/settings/svp").status, 200);

  program.send_signal(SIGTERM);
  program.wait_until("the program's end", [&] { return !program.running(); });
  EXPECT_EQ(program.wait(), 0);
  for (auto& c : callers) c.join();
  const auto logged = [&](std::string_view text) {
    return std::any_of(program.lines().begin(), program.lines().end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("[AddonManager] Stopping all running addons..."));
  EXPECT_TRUE(logged("[AddonManager] All addons stopped"));
  EXPECT_TRUE(logged("[Shutdown] Stop phase done"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(test::processes_mentioning(stand_in.string()), 0) << "a download outlived the program";
}

}  // namespace
}  // namespace varnica
