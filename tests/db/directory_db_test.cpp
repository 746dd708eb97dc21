/*
 * Checks the cache that gives each directory id its own SQLite file and a shared connection pool.
 * Creating a pool makes and migrates the file and later calls return the same pool; the other ways
 * in need an existing file. Further tests cover threads racing for one id, an open held up by a
 * lock, the listing of ids from file names, and deletion while a pool is still held.
 */
#include "db/directory_db.hpp"

#include "support/log_capture.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace varnica::db {
namespace {
namespace fs = std::filesystem;

TEST(DirectoryDb, FirstUseCreatesAndMigratesThenTheCachedPoolIsReused) {
  test::TempDir root;
  DirectoryDbCache cache(root.path());
  EXPECT_TRUE(fs::is_directory(root / "directories"));

  auto pool = cache.create_directory_pool(7);
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_TRUE(fs::exists(root / "directories" / "7.db"));
  {
    auto conn = *(*pool)->get();
    // Joins the applied versions without a separator, so 1 to 9 in order read as the number
    // 123456789. A version missing, repeated or out of order changes it.
    EXPECT_EQ(test::query_int(*conn, "SELECT group_concat(version, '') FROM schema_version"),
              123456789);
    ASSERT_TRUE(conn->exec(
        "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a', 'abc');"
        "INSERT INTO image_files (image_id, original_path) VALUES (1, '/x'), (1, '/y');"));
  }
  // The capture starts after the first open, so the count covers the second call alone.
  test::LogCapture logs;
  auto again = cache.create_directory_pool(7);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), pool->get());
  EXPECT_EQ(logs.count("[Migration]"), 0u);
}

// Only create_directory_pool makes a database; every other way in opens what is there.
TEST(DirectoryDb, OnlyCreatingMakesADatabase) {
  test::TempDir root;
  DirectoryDbCache cache(root.path());
  auto absent = cache.get_existing_directory_pool(3);
  ASSERT_TRUE(absent) << absent.error().message;
  // Absence is a success holding a null pool here, while get_directory_pool below reports it as an
  // error and remembers the failure.
  EXPECT_EQ(*absent, nullptr);
  const fs::path file = root / "directories" / "3.db";
  const auto missing = cache.get_directory_pool(3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "timed out waiting for connection: Database file is unavailable: " + file.string());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(cache.known_failure(3));

  ASSERT_TRUE(cache.create_directory_pool(3));
  EXPECT_FALSE(cache.known_failure(3));
  // A second cache has no pool yet, so it has to find the database on disk.
  DirectoryDbCache reopened(root.path());
  auto present = reopened.get_existing_directory_pool(3);
  ASSERT_TRUE(present && *present);
  EXPECT_TRUE(reopened.get_directory_pool(3));
}

TEST(DirectoryDb, ConcurrentFirstUseMigratesOnce) {
  test::TempDir root;
  DirectoryDbCache cache(root.path());
  test::LogCapture logs;
  std::vector<std::thread> threads;
  // Sized beforehand, so the threads write to separate elements and need no lock.
  std::vector<std::shared_ptr<ConnectionPool>> got(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { got[i] = *cache.create_directory_pool(3); });
  for (auto& t : threads) t.join();
  for (auto& p : got) EXPECT_EQ(p, got[0]);
  EXPECT_EQ(logs.count("[Migration] Applying v1:"), 1u);
}

TEST(DirectoryDb, FailedOpenCachesNothing) {
  test::TempDir root;
  // Short times keep the expected failure quick: retries 5 ms apart within a limit of 20 ms.
  PoolSettings quick = PoolSettings::directory();
  quick.connection_timeout = std::chrono::milliseconds(20);
  quick.retry_delay = std::chrono::milliseconds(5);
  DirectoryDbCache cache(root.path(), quick);
  // The bytes do not begin with SQLite's file header, so opening fails however often it is tried.
  root.write("directories/5.db", std::string(4096, 'z'));
  auto bad = cache.create_directory_pool(5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "timed out waiting for connection: file is not a database");
  fs::remove(root / "directories" / "5.db");
  // Succeeds with the same cache once the bad file is gone, so the earlier failure does not stand
  // in the way.
  EXPECT_TRUE(cache.create_directory_pool(5));
}

// How many descriptors of this process have `file` open.
int descriptors_open_on(const fs::path& file) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can close between the listing and this read. The error code keeps that from
    // throwing, and the empty path returned then matches nothing. Link targets are resolved paths,
    // so `file` has to be canonical.
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == file) ++n;
  }
  return n;
}

TEST(DirectoryDb, AnOpenThatWaitsHoldsUpNoOtherDirectory) {
  test::TempDir root;
  DirectoryDbCache cache(root.path());
  ASSERT_TRUE(cache.create_directory_pool(1));
  // Another holder locks 5.db exclusively: its first open waits on the lock (busy_timeout).
  const fs::path locked = fs::canonical(root / "directories") / "5.db";
  auto holder = *Connection::open(locked);
  ASSERT_TRUE(holder.exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE t (x);"));
  Result<std::shared_ptr<ConnectionPool>> waited = std::shared_ptr<ConnectionPool>();
  std::thread opener([&] { waited = cache.create_directory_pool(5); });
  // The holder's descriptor is the first and the opener's the second.
  while (descriptors_open_on(locked) < 2)  // the opener has the file: it is inside its open
    std::this_thread::yield();

  // Both calls must return while the opener is still stuck, which fails if one lock is held over
  // every open.
  EXPECT_TRUE(cache.create_directory_pool(1)) << "a cached directory";
  EXPECT_TRUE(cache.create_directory_pool(2)) << "a new directory";

  // After the return to NORMAL, SQLite gives up the exclusive lock at the next access to the file,
  // which is why a SELECT follows.
  ASSERT_TRUE(holder.exec("COMMIT; PRAGMA locking_mode = NORMAL; SELECT COUNT(*) FROM t;"));
  holder = *Connection::open(root / "directories" / "1.db");  // lets go of 5.db
  // `waited` is written by the other thread, so it may be read only after the join.
  opener.join();
  EXPECT_TRUE(waited) << waited.error().message;
}

// The whole stem must be a decimal number that fits 64 bits, with an optional sign: "+4" gives 4
// and "07" gives 7, while the twenty nines overflow and are left out. The extension is
// case-sensitive, so "5.DB" does not count.
TEST(DirectoryDb, ListsOnlySignedDecimalDbFiles) {
  test::TempDir dir;
  for (const char* name :
       {"3.db", "3.db-wal", "3.db-shm", "-2.db", "+4.db", "07.db", "x.db", "5.DB", "6.sqlite",
        ".db", "1.5.db", "99999999999999999999.db", "+.db"}) {
    dir.write(name, "");
  }
  auto ids = list_directory_db_ids(dir.path());
  std::sort(ids.begin(), ids.end());  // the listing order is the file system's
  EXPECT_EQ(ids, (std::vector<std::int64_t>{-2, 3, 4, 7}));
  EXPECT_TRUE(list_directory_db_ids(dir / "absent").empty());
  EXPECT_TRUE(directory_db_exists(dir.path(), -2));
  EXPECT_FALSE(directory_db_exists(dir.path(), 5));
  EXPECT_EQ(directory_db_path(dir.path(), -2).filename(), "-2.db");
}

TEST(DirectoryDb, DeleteRemovesAllThreeFiles) {
  test::TempDir root;
  DirectoryDbCache cache(root.path());
  {
    test::LogCapture logs;
    // Deleting a database that does not exist succeeds and logs nothing.
    ASSERT_TRUE(cache.delete_directory_db(11));
    EXPECT_EQ(logs.count("[DirectoryDB]"), 0u);
  }
  for (const char* name : {"directories/11.db", "directories/11.db-wal", "directories/11.db-shm",
                           "directories/12.db"}) {
    root.write(name, "");
  }
  test::LogCapture logs;
  ASSERT_TRUE(cache.delete_directory_db(11));
  EXPECT_EQ(logs.count("[INFO] [DirectoryDB] Deleted database for directory 11"), 1u);
  // The neighbour 12 stays, so the deletion goes by the exact id.
  EXPECT_EQ(list_directory_db_ids(root / "directories"), std::vector<std::int64_t>{12});
  EXPECT_FALSE(fs::exists(root / "directories" / "11.db-wal"));
  EXPECT_FALSE(fs::exists(root / "directories" / "11.db-shm"));
}

TEST(DirectoryDb, DeleteForgetsThePoolWhileHoldersKeepTheirs) {
  test::TempDir root;
  DirectoryDbCache cache(root.path());
  auto held = *cache.create_directory_pool(11);
  {
    auto conn = *held->get();
    ASSERT_TRUE(conn->exec("INSERT INTO images (filename, file_hash) VALUES ('a', 'h')"));
  }
  ASSERT_TRUE(cache.delete_directory_db(11));
  EXPECT_FALSE(directory_db_exists(root / "directories", 11));
  // The next use starts a fresh database with a new pool.
  auto fresh = *cache.create_directory_pool(11);
  // `held` is still alive, so its address cannot have been used again and different pointers do
  // mean different pools.
  EXPECT_NE(fresh, held);
  auto conn = *fresh->get();
  EXPECT_EQ(test::query_int(*conn, "SELECT COUNT(*) FROM images"), 0);
}

}  // namespace
}  // namespace varnica::db
