// The directory databases through the real program: each is whole in its own file after a
// clean stop, and one that is damaged on disk costs the others nothing: the list answers
// them, the directories route names the broken one, and repair rebuilds it from its folder.
#include "support/image_fixture.hpp"
#include "support/program_session.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <csignal>
#include <fstream>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DirectoryDbFiles : public ::testing::Test, protected test::ProgramSession {
 protected:
  std::int64_t listed(const std::string& filter = "") {
    return get("/api/images?per_page=100" + filter).value("total", std::int64_t{-1});
  }
  fs::path database_of(std::int64_t id) const {
    return data.path() / "directories" / (std::to_string(id) + ".db");
  }
  void stop() {
    program->send_signal(SIGTERM);
    ASSERT_EQ(program->wait(), 0);
  }
  // Three watched folders of two pictures each, imported; then a clean stop.
  std::vector<std::int64_t> import_three_folders() {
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
    stop();
    return ids;
  }

  test::TempDir media;
};

TEST_F(DirectoryDbFiles, ACleanStopLeavesEachDatabaseWholeInItsFile) {
  import_three_folders();
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".db-wal")) {
      EXPECT_EQ(fs::file_size(entry.path()), 0u) << entry.path();
    }
  }
}

struct Damage {
  const char* name;
  void (*apply)(const fs::path& database);
  // Whether the directories route names it: a file that cannot be opened is named at once;
  // damage further in is met only by a read that reaches it, and the list reads what it can.
  bool named;
};

void overwrite(const fs::path& database, std::streamoff at) {
  std::fstream out(database, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(at);
  out << std::string(4096, '\x5a');
}

// Overwrites the first page of `table`: the file opens, and the list's read of the table
// fails part-way.
void overwrite_table(const fs::path& database, const char* table) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name = ?1", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, table, -1, SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  const std::streamoff root = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  overwrite(database, (root - 1) * 4096);
}

const Damage kDamages[] = {
    {"header overwritten", [](const fs::path& db) { overwrite(db, 0); }, true},
    {"second page overwritten", [](const fs::path& db) { overwrite(db, 4096); }, false},
    // Named once the list's read meets it, though the read ends quietly with what it has.
    {"images table overwritten", [](const fs::path& db) { overwrite_table(db, "images"); }, true},
    {"a folder in its place",
     [](const fs::path& db) {
       fs::remove(db);
       fs::create_directory(db);
     },
     true},
};

TEST_F(DirectoryDbFiles, ADamagedOneCostsTheOthersNothingAndRepairRebuildsIt) {
  const auto ids = import_three_folders();
  const std::int64_t broken = ids[1];
  const std::string sound_before = test::read_file(database_of(ids[0]));
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    damage.apply(database_of(broken));
    start();
    for (std::int64_t id : {ids[0], ids[2]})
      EXPECT_EQ(listed("&directory_id=" + std::to_string(id)), 2) << "directory " << id;
    EXPECT_EQ(listed(), 4);

    const json directories = get("/api/directories")["directories"];
    ASSERT_EQ(directories.size(), 3u);
    for (const json& directory : directories) {
      if (directory["id"] == broken) {
        if (!damage.named) continue;
        EXPECT_TRUE(directory.value("database_error", "")
                        .starts_with("Directory database cannot be read: "))
            << directory.dump();
      } else {
        EXPECT_FALSE(directory.contains("database_error")) << directory.dump();
      }
    }

    const json repair = post("/api/directories/" + std::to_string(broken) + "/repair", json());
    EXPECT_EQ(repair.value("rebuilt", false), true) << repair.dump();
    ASSERT_FALSE(repair.value("set_aside", json::array()).empty()) << repair.dump();
    const std::string kept = repair["set_aside"][0].get<std::string>();
    EXPECT_TRUE(fs::exists(database_of(broken).parent_path() / kept)) << "nothing is lost";
    wait_until("the rebuilt directory is listed", [&] {
      return queue_idle() && listed("&directory_id=" + std::to_string(broken)) == 2;
    });
    EXPECT_EQ(listed(), 6);
    EXPECT_FALSE(get("/api/directories")["directories"][1].contains("database_error"));
    stop();
  }
  EXPECT_EQ(test::read_file(database_of(ids[0])), sound_before) << "a sound directory is untouched";
}

}  // namespace
}  // namespace varnica
