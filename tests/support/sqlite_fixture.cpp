/*
 * Opens SQLite files for tests and reads back schema names and values through db::Connection.
 * EXPECT_TRUE records a failure without leaving the function, so the name readers test the result
 * again and return what they have gathered.
 */
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::test {

namespace {
std::vector<std::string> names_of(db::Connection& conn, const char* type) {
  std::vector<std::string> out;
  // The name filter leaves out SQLite's own objects, such as sqlite_sequence and the automatic
  // indexes.
  auto st = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(st) << st.error().message;
  if (!st) return out;
  st->bind(1, type);
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row) << row.error().message;
    if (!row || !*row) break;
    out.push_back(st->get_text(0));
  }
  return out;
}
}  // namespace

db::Connection make_database(const std::filesystem::path& file, const std::string& sql) {
  auto conn = db::Connection::open(file);
  EXPECT_TRUE(conn) << conn.error().message;
  if (!sql.empty()) {
    auto r = conn->exec(sql);
    EXPECT_TRUE(r) << r.error().message;
  }
  return std::move(*conn);
}

db::Connection open_database(const std::filesystem::path& file) {
  return make_database(file);
}

std::vector<std::string> table_names(db::Connection& conn) {
  return names_of(conn, "table");
}
std::vector<std::string> index_names(db::Connection& conn) {
  return names_of(conn, "index");
}

std::vector<std::string> column_names(db::Connection& conn, const std::string& table) {
  std::vector<std::string> out;
  auto st = conn.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(st);
  if (!st) return out;
  st->bind(1, table);
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.push_back(st->get_text(0));
  }
  return out;
}

std::int64_t query_int(db::Connection& conn, const std::string& sql) {
  auto v = conn.query_value<std::int64_t>(sql);
  EXPECT_TRUE(v) << v.error().message;
  EXPECT_TRUE(v && v->has_value()) << "no row for: " << sql;
  // The outer result holds an error and the inner optional is empty without a row; both give -1,
  // after the test has been failed above.
  return v && *v ? **v : -1;
}

std::vector<std::int64_t> schema_versions(db::Connection& conn) {
  std::vector<std::int64_t> out;
  auto st = *conn.prepare("SELECT version FROM schema_version ORDER BY version");
  while (*st.step()) out.push_back(st.get_int64(0));
  return out;
}

}  // namespace varnica::test
