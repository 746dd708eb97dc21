/*
 * Runs short migration lists against a small SQLite file and checks what stays behind in the
 * tables, in schema_version and in the log. A migration's version is its place in the list,
 * counted from 1, and its steps are plain SQL text, an AddColumn or a CopyValidRows. The tests
 * cover a repeated run, a failure taken as already applied, a failure that ends the run, and a
 * database that starts with a version on record.
 */
#include "db/migrations.hpp"

#include "support/log_capture.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::db {
namespace {
using test::query_int;

TEST(Migrations, RunOnceInOrderThenNothing) {
  test::TempDir dir;
  auto conn = test::make_database(dir / "m.db", "CREATE TABLE t (a INTEGER)");
  const std::vector<Migration> list = {
      {"add b", {AddColumn{"t", "b", "INTEGER NOT NULL DEFAULT 7"}}},
      {"fill", {std::string_view("INSERT INTO t (a) VALUES (1); UPDATE t SET b = b + 1;")}},
  };
  {
    test::LogCapture logs;
    ASSERT_TRUE(run_migrations(conn, list));
    EXPECT_TRUE(logs.contains("[INFO] [Migration] Applying v1: add b"));
    EXPECT_TRUE(logs.contains("[Migration] v2 applied successfully"));
  }
  EXPECT_EQ(test::schema_versions(conn), (std::vector<std::int64_t>{1, 2}));
  // The inserted row takes the default 7 from v1 and the UPDATE of v2 makes it 8, so both ran, in
  // list order.
  EXPECT_EQ(query_int(conn, "SELECT b FROM t"), 8);

  test::LogCapture logs;
  ASSERT_TRUE(run_migrations(conn, list));
  EXPECT_EQ(logs.count("[Migration]"), 0u);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 1);
}

TEST(Migrations, ExistingColumnDoesNotSkipTheRestOfItsMigration) {
  test::TempDir dir;
  auto conn = test::make_database(dir / "m.db", "CREATE TABLE t (a INTEGER, b TEXT)");
  // Column b exists already, so AddColumn has nothing to add. The index step behind it must still
  // run, and v1 is logged as applied, not as skipped.
  const std::vector<Migration> list = {
      {"add b and index it",
       {AddColumn{"t", "b", "TEXT"}, std::string_view("CREATE INDEX IF NOT EXISTS ix_b ON t(b);")}},
  };
  test::LogCapture logs;
  ASSERT_TRUE(run_migrations(conn, list));
  EXPECT_TRUE(*schema_object_exists(conn, "ix_b"));
  EXPECT_EQ(test::schema_versions(conn), std::vector<std::int64_t>{1});
  EXPECT_TRUE(logs.contains("[Migration] v1 applied successfully"));
}

TEST(Migrations, ToleratedFailureRollsBackAndRecordsTheVersion) {
  test::TempDir dir;
  auto conn = test::make_database(dir / "m.db", "CREATE TABLE t (a INTEGER, b TEXT)");
  // Unlike AddColumn, a raw ALTER TABLE fails on the column that is already there. The run
  // tolerates this error: ix_a is not made, yet version 1 is recorded and v2 follows.
  const std::vector<Migration> list = {
      {"raw add",
       {std::string_view("ALTER TABLE t ADD COLUMN b TEXT; CREATE INDEX ix_a ON t(a);")}},
      {"next", {std::string_view("CREATE TABLE u (x);")}},
  };
  test::LogCapture logs;
  ASSERT_TRUE(run_migrations(conn, list));
  EXPECT_TRUE(logs.contains("[Migration] v1 skipped (already applied): duplicate column name: b"));
  EXPECT_FALSE(*schema_object_exists(conn, "ix_a"));
  EXPECT_TRUE(*schema_object_exists(conn, "u"));
  EXPECT_EQ(test::schema_versions(conn), (std::vector<std::int64_t>{1, 2}));
}

TEST(Migrations, OtherFailureStopsTheRunAndIsRetriedNextTime) {
  test::TempDir dir;
  auto conn = test::make_database(dir / "m.db", "CREATE TABLE t (a INTEGER)");
  // The INSERT stands before the syntax error, so the count of 0 in t below shows that nothing of
  // a failed migration stays.
  const std::vector<Migration> list = {
      {"ok", {std::string_view("CREATE TABLE u (x);")}},
      {"broken", {std::string_view("INSERT INTO t VALUES (1); SELEC nonsense;")}},
      {"after", {std::string_view("CREATE TABLE w (x);")}},
  };
  // The second pass starts with version 1 on record and has to fail at v2 again, because a failed
  // version is not recorded.
  for (int run = 0; run < 2; ++run) {
    test::LogCapture logs;
    auto r = run_migrations(conn, list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Database);
    EXPECT_NE(r.error().message.find("syntax error"), std::string::npos);
    EXPECT_TRUE(logs.contains("[ERROR] [Migration] v2 failed: "));
    EXPECT_EQ(test::schema_versions(conn), std::vector<std::int64_t>{1});
    EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM t"), 0);
    EXPECT_FALSE(*schema_object_exists(conn, "w"));
    EXPECT_FALSE(conn.in_transaction());
  }
}

TEST(Migrations, OnlyTheLargestRecordedVersionCounts) {
  test::TempDir dir;
  auto conn = test::make_database(dir / "m.db",
                                  "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);"
                                  "INSERT INTO schema_version VALUES (2);");
  // Version 2 is on record without version 1. The run goes on after the largest version, so the
  // gap is not filled and only v3 is applied.
  const std::vector<Migration> list = {
      {"one", {std::string_view("CREATE TABLE one (x);")}},
      {"two", {std::string_view("CREATE TABLE two (x);")}},
      {"three", {std::string_view("CREATE TABLE three (x);")}},
  };
  ASSERT_TRUE(run_migrations(conn, list));
  EXPECT_FALSE(*schema_object_exists(conn, "one"));
  EXPECT_TRUE(*schema_object_exists(conn, "three"));
  EXPECT_EQ(test::schema_versions(conn), (std::vector<std::int64_t>{2, 3}));
}

TEST(Migrations, RebuildCopiesOnlyRowsThatPassAndSaysHowManyWereDropped) {
  test::TempDir dir;
  auto conn =
      test::make_database(dir / "m.db",
                          "CREATE TABLE t (id INTEGER PRIMARY KEY, kind TEXT);"
                          "INSERT INTO t VALUES (1, 'a'), (2, 'bad'), (3, 'b'), (4, NULL);");
  // Row 2 breaks the CHECK and row 4 the NOT NULL. INSERT OR IGNORE passes over both, which makes
  // 2 dropped rows of 4.
  const std::vector<Migration> list = {
      {"rebuild",
       {std::string_view("CREATE TABLE t_new (id INTEGER PRIMARY KEY, kind TEXT NOT NULL "
                         "CHECK(kind IN ('a','b')));"),
        CopyValidRows{"t", "INSERT OR IGNORE INTO t_new (id, kind) SELECT id, kind FROM t;"},
        std::string_view("DROP TABLE t; ALTER TABLE t_new RENAME TO t;")}},
  };
  test::LogCapture logs;
  ASSERT_TRUE(run_migrations(conn, list));
  EXPECT_TRUE(logs.contains("[WARN] [Migration] v1: dropped 2 row(s) of t"));
  // The ids left, 1 and 3, are joined without a separator to '13', which is read as the number 13.
  EXPECT_EQ(query_int(conn, "SELECT group_concat(id, '') FROM (SELECT id FROM t ORDER BY id)"), 13);
}

}  // namespace
}  // namespace varnica::db
