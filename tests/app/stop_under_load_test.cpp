// SIGTERM while the real program is busy: list requests in flight, an import running and event
// streams open. It must still end cleanly, its databases whole, with nothing left to repair.
#include "support/image_fixture.hpp"
#include "support/program_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace varnica
