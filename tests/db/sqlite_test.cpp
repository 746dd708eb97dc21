#include "db/sqlite.hpp"

#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace varnica::db {
namespace {

TEST(Sqlite, BindsAndReadsEveryKind) {
  test::TempDir dir;
  auto conn = test::make_database(dir / "t.db", "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)");
  std::optional<std::string> none;
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", std::int64_t{42}, 1.5,
                           std::string("h\xc3\xa9llo"), Blob{0, 1, 2}, none));
  auto st = conn.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->get_int64(0), 42);
  EXPECT_DOUBLE_EQ(st->get_double(1), 1.5);
  EXPECT_EQ(st->get_text(2), "h\xc3\xa9llo");
  EXPECT_EQ(st->get_blob(3), (Blob{0, 1, 2}));
  EXPECT_FALSE(st->get_opt_text(4).has_value());
  EXPECT_FALSE(*st->step());
}

TEST(Sqlite, ErrorsCarryTheDatabaseText) {
  test::TempDir dir;
  auto conn = test::make_database(dir / "t.db");
  auto r = conn.exec("SELECT * FROM missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Database);
  EXPECT_EQ(r.error().message, "no such table: missing");
  EXPECT_FALSE(conn.prepare("SELEC 1"));
}

TEST(Sqlite, BusyIsRecognised) {
  test::TempDir dir;
  auto a = test::make_database(dir / "t.db", "CREATE TABLE t (x)");
  auto b = test::open_database(dir / "t.db");
  ASSERT_TRUE(a.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  auto r = b.exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_busy(r.error()));
  EXPECT_FALSE(is_busy(Error::database("no such table: x", 1)));
}

TEST(Sqlite, ColumnAndObjectExistence) {
  test::TempDir dir;
  auto conn = test::make_database(dir / "t.db", "CREATE TABLE t (x); CREATE INDEX ix ON t(x)");
  EXPECT_TRUE(*column_exists(conn, "t", "x"));
  EXPECT_FALSE(*column_exists(conn, "t", "y"));
  EXPECT_TRUE(*schema_object_exists(conn, "ix"));
  EXPECT_FALSE(*schema_object_exists(conn, "nope"));
}

// A statement of prepare_cached comes back reset: taken up again it is the same statement, its
// old bindings gone, and it reads what was written meanwhile, schema changes included; a handle
// dropped before its rows ended holds no read that would keep a checkpoint from finishing.
TEST(Sqlite, CachedStatementsComeBackResetAndReadFreshData) {
  test::TempDir dir;
  auto reader = test::make_database(
      dir / "t.db", "PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)");
  auto writer = test::open_database(dir / "t.db");
  const std::string sql = "SELECT COUNT(*), ?1 IS NULL FROM t";
  sqlite3_stmt* first = nullptr;
  {
    auto st = reader.prepare_cached(sql);
    ASSERT_TRUE(st);
    first = st->handle();
    st->bind(1, std::int64_t{7});
    ASSERT_TRUE(*st->step());  // the statement is left mid-read
    EXPECT_EQ(st->get_int64(0), 2);
    EXPECT_EQ(st->get_int64(1), 0);
  }
  ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (3)"));
  {
    auto checkpoint = writer.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint && *checkpoint->step());
    EXPECT_EQ(checkpoint->get_int64(0), 0) << "a reader still holds the log";
  }
  {
    auto again = reader.prepare_cached(sql);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->handle(), first);
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(again->get_int64(0), 3);
    EXPECT_EQ(again->get_int64(1), 1);
    // The same text while it is held: another statement, and both go back without harm.
    auto twice = reader.prepare_cached(sql);
    ASSERT_TRUE(twice);
    EXPECT_NE(twice->handle(), first);
    ASSERT_TRUE(*twice->step());
    EXPECT_EQ(twice->get_int64(0), 3);
  }

  const std::string all = "SELECT * FROM t";
  {
    auto st = reader.prepare_cached(all);
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_count(), 1);
  }
  ASSERT_TRUE(writer.exec("ALTER TABLE t ADD COLUMN y; UPDATE t SET y = 'new'"));
  auto st = reader.prepare_cached(all);
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->column_count(), 2);
  EXPECT_EQ(st->get_text(1), "new");
}

// The cache keeps a bounded number of texts, and a statement held past its connection's end
// is finalized rather than returned to the closed connection.
TEST(Sqlite, CachedStatementsAreBounded) {
  test::TempDir dir;
  Statement kept;
  {
    auto conn = test::make_database(dir / "t.db");
    for (std::size_t k = 0; k < 3 * Connection::kCachedStatements; ++k) {
      auto st = conn.prepare_cached("SELECT " + std::to_string(k));
      ASSERT_TRUE(st && *st->step());
    }
    std::size_t statements = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn.handle(), nullptr); s;
         s = sqlite3_next_stmt(conn.handle(), s))
      ++statements;
    EXPECT_EQ(statements, Connection::kCachedStatements);
    auto last = conn.prepare_cached("SELECT 1");
    ASSERT_TRUE(last);
    kept = std::move(*last);
  }
  kept = Statement();  // finalized, with nothing to return to
}

}  // namespace
}  // namespace varnica::db
