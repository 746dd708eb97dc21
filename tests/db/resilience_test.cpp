/*
 * Checks how a main database is probed for damage and how its -wal and -shm sidecars are moved
 * aside. check_main_database answers true when it moved a sidecar, and false when the database is
 * healthy or no sidecar is left. The database file itself stays as it was. Quarantine names carry
 * the time to the second, so tests that compare names pass in a ManualClock.
 */
#include "db/resilience.hpp"

#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::db {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A WAL-mode database with enough rows to fill several pages, closed cleanly.
fs::path make_library(const test::TempDir& dir) {
  fs::path file = dir / "library.db";
  // 500 rows of 200 digits make about 100,000 bytes, some 25 pages of 4096. Closing the last
  // connection also removes SQLite's own sidecars, so a test can put its own there.
  auto conn = test::make_database(
      file,
      "PRAGMA journal_mode = WAL; CREATE TABLE t (x TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO t SELECT printf('%0200d', i) FROM n;");
  return file;
}

// Overwrites one page in place. Pages count from 1 and are taken as 4096 bytes, so page 3 starts
// at byte 8192. The file is opened for reading and writing because writing alone would empty it.
void write_garbage_over_page(const fs::path& file, int page) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(page - 1) * 4096);
  std::string junk(4096, '\xA5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  // A directory is listed in no set order, so the names are sorted before they are compared with a
  // fixed list.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Resilience, QuickCheckOutcomes) {
  test::TempDir dir;
  fs::path healthy = make_library(dir);
  {
    auto conn = *open_database_read_only(healthy);
    EXPECT_EQ(run_quick_check(conn), QuickCheckOutcome::Healthy);
  }
  // These bytes carry no SQLite header. The open still succeeds, and it is the check that has to
  // report the damage.
  fs::path text = dir.write("text.db", std::string(8192, 'n'));
  {
    auto conn = *open_database_read_only(text);
    EXPECT_EQ(run_quick_check(conn), QuickCheckOutcome::Damaged);
  }
  // Another connection holding an exclusive lock makes the probe unable to tell.
  auto holder = test::make_database(
      dir / "locked.db", "CREATE TABLE t (x); PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;");
  {
    auto conn = *open_database_read_only(dir / "locked.db");
    EXPECT_EQ(run_quick_check(conn), QuickCheckOutcome::Inconclusive);
  }
  EXPECT_FALSE(open_database_read_only(dir / "absent.db"));
  EXPECT_FALSE(fs::exists(dir / "absent.db"));
}

TEST(Resilience, DamagedDatabaseHasItsSidecarsMovedAside) {
  test::TempDir dir;
  fs::path file = make_library(dir);
  // Page 1 with the file header stays whole, so the file still looks like a database and the
  // damage lies deeper in.
  write_garbage_over_page(file, 3);
  dir.write("library.db-wal", "");
  dir.write("library.db-shm", "");
  auto main_before = dir.read("library.db");

  // This number of seconds gives the stamp 20260504T070309Z in the names expected below.
  test::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1777878189)));
  test::LogCapture logs;
  EXPECT_TRUE(check_main_database(file, 1ms, clock));
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<std::string>{"library.db", "library.db.shm.damaged-20260504T070309Z.bak",
                                      "library.db.wal.damaged-20260504T070309Z.bak"}));
  EXPECT_EQ(dir.read("library.db"), main_before);
  EXPECT_TRUE(logs.contains("[varnica_lib::db::resilience][ERROR] [DbResilience] " + file.string() +
                            " reports damage; quarantined wal to "));
}

TEST(Resilience, OnlyPresentSidecarsAreMoved) {
  test::TempDir dir;
  fs::path file = dir.write("library.db", "this is not a database at all, not even close........");
  dir.write("library.db-wal", "");
  EXPECT_TRUE(check_main_database(file, 1ms));
  // The two files are the database and the moved wal: nothing is made for the shm, which was not
  // there.
  EXPECT_EQ(files_in(dir.path()).size(), 2u);
  EXPECT_FALSE(fs::exists(dir / "library.db-wal"));
  // With no sidecar left there is nothing to move.
  EXPECT_FALSE(check_main_database(file, 1ms));
}

TEST(Resilience, HealthyDatabaseIsLeftAlone) {
  test::TempDir dir;
  fs::path file = make_library(dir);
  // With sidecars present, the false below comes from the healthy check and not from a lack of
  // files to move.
  dir.write("library.db-wal", "");
  dir.write("library.db-shm", "");
  test::LogCapture logs;
  EXPECT_FALSE(check_main_database(file, 1ms));
  EXPECT_EQ(files_in(dir.path()),
            (std::vector<std::string>{"library.db", "library.db-shm", "library.db-wal"}));
  EXPECT_EQ(logs.count("[DbResilience]"), 0u);
}

TEST(Resilience, QuarantineNamesDifferBySecond) {
  test::TempDir dir;
  fs::path file = dir.write("library.db", "");
  test::ManualClock clock;
  dir.write("library.db-wal", "1");
  ASSERT_TRUE(quarantine_sidecar_files(file, clock));
  // The stamp has whole seconds, so a step of one second is needed for the second wal to get a
  // name of its own.
  clock.advance(1s);
  dir.write("library.db-wal", "2");
  ASSERT_TRUE(quarantine_sidecar_files(file, clock));
  EXPECT_EQ(files_in(dir.path()).size(), 3u);
}

TEST(Resilience, ASidecarThatCannotBeMovedDoesNotStopTheOther) {
  test::TempDir dir;
  fs::path file = dir.write("library.db", "");
  dir.write("library.db-wal", "w");
  dir.write("library.db-shm", "s");
  test::ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1777878189)));
  // A non-empty folder under the wal's quarantine name makes its rename fail.
  dir.write("library.db.wal.damaged-20260504T070309Z.bak/keep", "");
  test::LogCapture logs;
  // One moved sidecar is enough for true: the shm goes although the wal stays.
  EXPECT_TRUE(quarantine_sidecar_files(file, clock));
  EXPECT_TRUE(fs::exists(dir / "library.db-wal"));
  EXPECT_FALSE(fs::exists(dir / "library.db-shm"));
  EXPECT_TRUE(logs.contains("[ERROR] [DbResilience] Could not quarantine " + file.string() +
                            " sidecar wal: "));
}

}  // namespace
}  // namespace varnica::db
