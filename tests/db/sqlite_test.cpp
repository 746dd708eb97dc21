#include "db/sqlite.hpp"

#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace varnica::db
