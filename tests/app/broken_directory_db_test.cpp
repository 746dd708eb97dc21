// The directory databases through the real program's clean stop: each is whole in its own
// file afterwards. (A damaged one next: a list request for a sound directory can hang then.)
#include "support/image_fixture.hpp"
#include "support/program_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DirectoryDbStop : public ::testing::Test, protected test::ProgramSession {
 protected:
  std::int64_t listed(const std::string& filter = "") {
    return get("/api/images?per_page=100" + filter).value("total", std::int64_t{-1});
  }

  test::TempDir media;
};

TEST_F(DirectoryDbStop, ACleanStopLeavesEachDatabaseWholeInItsFile) {
  start();
  for (int d = 0; d < 3; ++d) {
    const fs::path folder = media.path() / ("dir" + std::to_string(d));
    fs::create_directories(folder);
    for (int k = 0; k < 2; ++k)
      test::write_solid_image(folder / ("p" + std::to_string(k) + ".png"), 40, 30,
                              {double(d * 80 + k * 40), 120, 60});
    post("/api/directories", {{"path", folder.string()}, {"auto_tag", false}});
  }
  wait_until("the scans end", [&] { return queue_idle() && listed() == 6; });
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait(), 0);
  // A clean stop leaves every database whole in its own file: each log is empty.
  for (const auto& entry : fs::directory_iterator(data.path() / "directories")) {
    if (entry.path().extension() == ".db-wal") {
      EXPECT_EQ(fs::file_size(entry.path()), 0u) << entry.path();
    }
  }
}

}  // namespace
}  // namespace varnica
