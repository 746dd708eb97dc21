// A directory database that is damaged on disk, through the real program: the list answers
// the other directories, and nothing else is touched.
#include "support/image_fixture.hpp"
#include "support/program_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class BrokenDirectoryDb : public ::testing::Test, protected test::ProgramSession {
 protected:
  std::int64_t listed(const std::string& filter = "") {
    return get("/api/images?per_page=100" + filter).value("total", std::int64_t{-1});
  }
  fs::path database_of(std::int64_t id) const {
    return data.path() / "directories" / (std::to_string(id) + ".db");
  }

  test::TempDir media;
};

TEST_F(BrokenDirectoryDb, TheListAnswersTheOtherDirectories) {
  start();
  std::vector<std::int64_t> ids;
  for (int d = 0; d < 3; ++d) {
    const fs::path folder = media.path() / ("dir" + std::to_string(d));
    fs::create_directories(folder);
    for (int k = 0; k < 2; ++k)
      test::write_solid_image(folder / ("p" + std::to_string(k) + ".png"), 40, 30,
                              {double(d * 80 + k * 40), 120, 60});
    ids.push_back(post("/api/directories", {{"path", folder.string()}, {"auto_tag", false}})
                      .value("id", std::int64_t{0}));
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

  // Its header overwritten: the file is no database any more.
  const fs::path broken = database_of(ids[1]);
  ASSERT_TRUE(fs::exists(broken));
  const std::string before = test::read_file(database_of(ids[0]));
  {
    std::fstream out(broken, std::ios::in | std::ios::out | std::ios::binary);
    out << std::string(4096, '\x5a');
  }
  start();
  EXPECT_EQ(listed(), 4);
  for (std::int64_t id : {ids[0], ids[2]})
    EXPECT_EQ(listed("&directory_id=" + std::to_string(id)), 2) << "directory " << id;
  const auto directories = client.get("/api/directories");
  EXPECT_EQ(directories.status, 200) << directories.body;
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  EXPECT_EQ(test::read_file(database_of(ids[0])), before) << "a sound directory is untouched";
}

}  // namespace
}  // namespace varnica
