// A watched folder on a drive that goes away while its import runs (the mount taken away at
// once, files open or not), then comes back with the same files. What was imported stays
// recorded, as offline, never forgotten; once the drive is back every file is listed once and
// available again.
#include "support/fault_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DriveGone : public ::testing::Test, protected test::ProgramSession {
 protected:
  void TearDown() override {
    if (program && program->running()) {
      program->send_signal(SIGKILL);
      program->wait();
    }
    program.reset();
  }
  std::int64_t listed_total() {
    return get("/api/images?per_page=1&directory_id=" + std::to_string(id))
        .value("total", std::int64_t{-1});
  }
  // How many listed files have each file_status.
  std::map<std::string, int> statuses() {
    std::map<std::string, int> out;
    for (const auto& [name, items] : test::listed_by_name(*this, id)) {
      for (const json& item : items) ++out[item.value("file_status", std::string("?"))];
    }
    return out;
  }
  json verify() {
    return post("/api/directories/bulk-verify", {{"directory_ids", {id}}});
  }

  test::TempDir backing;  // the drive's own file system
  test::TempDir drive;    // where it is plugged in
  test::TempDir work;
  std::int64_t id = 0;
};

TEST_F(DriveGone, FilesOfAnAbsentDriveStayRecordedOfflineAndComeBackWithIt) {
  constexpr int kFiles = 400;
  test::ScopedMount disk(backing.path(), test::tmpfs_of("64m"));
  test::write_numbered_pictures(backing.path() / "Pictures", 0, kFiles, work.path());
  auto plugged = std::make_unique<test::ScopedMount>(drive.path(), "--bind '" +
                                                                       backing.path().string() + "'");
  const fs::path folder = drive.path() / "Pictures";

  start();
  id = post("/api/directories", {{"path", folder.string()}, {"auto_tag", false}})
           .value("id", std::int64_t{0});
  wait_until("the import is under way", [&] { return listed_total() >= 40 || queue_idle(); });
  plugged->unmount();
  wait_until("the queue settles without the drive", [&] { return queue_idle(); });
  const std::int64_t recorded = listed_total();
  ASSERT_GT(recorded, 0);
  RecordProperty("recorded_when_the_drive_went", int(recorded));

  // Neither a verification nor a rescan nor a restart forgets a file of the absent drive.
  const json verified = verify();
  EXPECT_EQ(verified["totals"].value("deleted", -1), 0) << verified.dump();
  const auto refused = client.post("/api/directories/" + std::to_string(id) + "/scan", "{}");
  EXPECT_EQ(refused.status, 400) << refused.body;  // the folder is not there to scan
  wait_until("the queue settles", [&] { return queue_idle(); });
  restart();
  wait_until("the queue settles after the restart", [&] { return queue_idle(); });
  EXPECT_EQ(listed_total(), recorded);
  EXPECT_EQ(statuses(), (std::map<std::string, int>{{"drive_offline", int(recorded)}}));

  // The drive comes back: its files are available again and the import completes.
  plugged->mount();
  EXPECT_EQ(client.post("/api/directories/" + std::to_string(id) + "/scan", "{}").status, 200);
  wait_until("the import completes with the drive back",
             [&] { return queue_idle() && listed_total() == kFiles; });
  verify();
  const auto listed = test::listed_by_name(*this, id);
  EXPECT_EQ(listed.size(), std::size_t(kFiles));
  for (const auto& [name, items] : listed) EXPECT_EQ(items.size(), 1u) << name;
  EXPECT_EQ(statuses(), (std::map<std::string, int>{{"available", kFiles}}));

  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  program.reset();
}

}  // namespace
}  // namespace varnica
