/*
 * Exercises ConnectionPool on real SQLite files, from opening and handing out connections to
 * waiting, reuse and closing idle ones. get() hands out a PooledConnection that goes back to its
 * pool when it is destroyed, and state() tells how many connections are open and how many of them
 * are idle. A database file has to be made with create_database_file before a pool can connect to
 * it. Pools with main() settings connect while they are created, those with directory() settings
 * at the first get().
 */
#include "db/pool.hpp"

#include "support/log_capture.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace varnica::db {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shortens the wait and the retry pause and keeps the other settings, so a test that expects a
// timeout gets it after about 100 ms.
PoolSettings quick(PoolSettings s) {
  s.connection_timeout = 100ms;
  s.retry_delay = 5ms;
  return s;
}

// A pool opens its file as it is and never makes one: a database gone from under it (a drive
// unplugged) fails every new connection and the exit checkpoint at once, and leaves nothing.
TEST(Pool, OpensOnlyAnExistingFile) {
  test::TempDir dir;
  const fs::path file = dir / "7.db";
  // Creating this pool succeeds without the file, since directory() settings connect only in
  // get(). With main() settings, further down, the creation itself fails.
  auto pool = ConnectionPool::create(file, quick(PoolSettings::directory()));
  ASSERT_TRUE(pool);
  const auto missing = (*pool)->get();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "timed out waiting for connection: Database file is unavailable: " + file.string());
  EXPECT_FALSE((*pool)->checkpoint_for_exit());
  const auto main = ConnectionPool::create(dir / "library.db", quick(PoolSettings::main()));
  ASSERT_FALSE(main);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  ASSERT_TRUE(create_database_file(file));
  auto present = *ConnectionPool::create(file, quick(PoolSettings::main()));
  auto held = *present->get();  // the pool's one idle connection
  fs::remove(file);
  // The idle connection is held, so this call has to open a new one and meets the removed file.
  const auto more = present->get();
  ASSERT_FALSE(more);
  // SQLite's extended codes keep the primary code in the low byte, so the mask accepts each
  // variant of it: 270 is 256 + 14 and gives 14 as well.
  EXPECT_EQ(more.error().code & 0xff, 14);  // SQLITE_CANTOPEN
  EXPECT_FALSE(present->checkpoint_for_exit());
  EXPECT_FALSE(fs::exists(file));
}

TEST(Pool, EveryConnectionGetsThePragmas) {
  test::TempDir dir;
  fs::path file = dir / "7.db";
  ASSERT_TRUE(create_database_file(file));
  auto pool = ConnectionPool::create(file, PoolSettings::directory());
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->state().connections, 0u);

  auto conn = (*pool)->get();
  ASSERT_TRUE(conn) << conn.error().message;
  // The -wal and -shm files appear once a WAL database is in use, so something is written before
  // they are looked for.
  ASSERT_TRUE((*conn)->exec("CREATE TABLE t (x)"));
  EXPECT_TRUE(fs::exists(dir / "7.db-wal"));
  EXPECT_TRUE(fs::exists(dir / "7.db-shm"));
  // foreign_keys, busy_timeout and synchronous belong to a connection and not to the file, so they
  // must be set on each one opened. busy_timeout counts milliseconds: 60000 is one minute.
  EXPECT_EQ(*(*conn)->query_value<std::int64_t>("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*(*conn)->query_value<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*(*conn)->query_value<std::int64_t>("PRAGMA busy_timeout"), 60000);
  EXPECT_EQ(*(*conn)->query_value<std::int64_t>("PRAGMA synchronous"), 1);  // NORMAL
}

TEST(Pool, MainPoolOpensItsIdleConnectionBeforeReturning) {
  test::TempDir dir;
  ASSERT_TRUE(create_database_file(dir / "library.db"));
  auto pool = ConnectionPool::create(dir / "library.db", PoolSettings::main());
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->state().connections, 1u);
  EXPECT_EQ((*pool)->state().idle, 1u);
}

TEST(Pool, ExhaustedPoolTimesOutAndRecoversWhenAConnectionReturns) {
  test::TempDir dir;
  for (const char* name : {"library.db", "other.db"}) ASSERT_TRUE(create_database_file(dir / name));
  auto pool = *ConnectionPool::create(dir / "library.db", quick(PoolSettings::main()));
  std::vector<PooledConnection> held;
  // Ten connections are the limit of main(). While `held` keeps them, the eleventh get() finds
  // none idle and no room for another.
  for (int i = 0; i < 10; ++i) {
    auto c = pool->get();
    ASSERT_TRUE(c) << i;
    held.push_back(std::move(*c));
  }
  auto eleventh = pool->get();
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().kind, ErrorKind::Pool);
  EXPECT_EQ(eleventh.error().message, "timed out waiting for connection");

  // A waiter is handed the connection another holder drops.
  PoolSettings patient = PoolSettings::main();
  patient.connection_timeout = 10s;
  auto waiting_pool = *ConnectionPool::create(dir / "other.db", patient);
  auto first = waiting_pool->get();
  ASSERT_TRUE(first);
  std::vector<PooledConnection> rest;
  // Counts from 1 because `first` is already out: 1 + 9 fills the pool.
  for (int i = 1; i < 10; ++i) rest.push_back(std::move(*waiting_pool->get()));
  std::thread dropper([&] {
    std::this_thread::sleep_for(20ms);
    // Moving the connection into a local returns it to the pool when the thread's function ends,
    // well within the waiter's 10 s.
    PooledConnection gone = std::move(*first);
  });
  auto got = waiting_pool->get();
  dropper.join();
  EXPECT_TRUE(got);
  // Still 10, so no eleventh connection was opened for the waiter.
  EXPECT_EQ(waiting_pool->state().connections, 10u);
}

TEST(Pool, FailedSetUpNeverReachesACallerAndIsReported) {
  test::TempDir dir;
  // Not a database: opening works, the journal_mode pragma of the set-up fails.
  fs::path file = dir.write("library.db", std::string(8192, 'x'));
  test::LogCapture logs;
  // The default 30 s timeout: neither failure can pass with retrying, so neither waits for it.
  auto pool = ConnectionPool::create(file, PoolSettings::main());
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind, ErrorKind::Pool);
  EXPECT_EQ(pool.error().message, "timed out waiting for connection: file is not a database");
  EXPECT_EQ(logs.count("[ERROR] [Pool] Failed to open a connection to"), 1u);

  // Nothing is opened here, so the path can become a folder afterwards. This time the opening
  // itself fails, not the set-up.
  auto lazy = *ConnectionPool::create(dir / "folder-not-file", PoolSettings::directory());
  fs::create_directory(dir / "folder-not-file");
  auto conn = lazy->get();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "timed out waiting for connection: unable to open database file");
  // A failed connection must not stay in the count, or it would take up a place in the pool.
  EXPECT_EQ(lazy->state().connections, 0u);
  EXPECT_EQ(logs.count("[ERROR] [Pool] Failed to open a connection to"), 2u);
}

TEST(Pool, ReturnedConnectionIsReusedAndOpenTransactionRolledBack) {
  test::TempDir dir;
  ASSERT_TRUE(create_database_file(dir / "d.db"));
  auto pool = *ConnectionPool::create(dir / "d.db", PoolSettings::directory());
  {
    auto c = *pool->get();
    // CREATE TABLE stands before BEGIN and so is committed by itself, while the INSERT is still
    // open when `c` goes back. The table therefore remains, with 0 rows.
    ASSERT_TRUE(c->exec("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
  }
  EXPECT_EQ(pool->state().idle, 1u);
  auto c = *pool->get();
  EXPECT_FALSE(c->in_transaction());
  EXPECT_EQ(*c->query_value<std::int64_t>("SELECT COUNT(*) FROM t"), 0);
  EXPECT_EQ(pool->state().connections, 1u);
}

TEST(Pool, MaintenanceClosesIdleConnectionsAboveTheMinimum) {
  test::TempDir dir;
  PoolSettings s = PoolSettings::main();
  s.idle_timeout = 1ms;
  s.reaping_interval = 5ms;
  ASSERT_TRUE(create_database_file(dir / "library.db"));
  auto pool = *ConnectionPool::create(dir / "library.db", s);
  {
    // Held together, the three force the pool to open three connections. Once returned they are
    // all idle, and the reaper may close two.
    auto a = *pool->get();
    auto b = *pool->get();
    auto c = *pool->get();
  }
  // Wait (without a time limit of the test's own) until the reaper has closed the extras.
  while (pool->state().connections > 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool->state().idle, 1u);
}

}  // namespace
}  // namespace varnica::db
