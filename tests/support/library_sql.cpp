#include "support/library_sql.hpp"

#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::test {
namespace {

db::PooledConnection checked_out(db::ConnectionPool& pool) {
  auto conn = pool.get();
  if (!conn) throw std::runtime_error("no connection: " + conn.error().message);
  return std::move(*conn);
}

db::ConnectionPool& directory_pool(db::Library& library, std::int64_t directory_id) {
  auto pool = library.directory_dbs.get_directory_pool(directory_id);
  if (!pool) throw std::runtime_error("no directory pool: " + pool.error().message);
  return **pool;
}

void exec(db::ConnectionPool& pool, const std::string& sql) {
  auto conn = checked_out(pool);
  auto r = conn->exec(sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
}

}  // namespace

void main_exec(db::Library& library, const std::string& sql) { exec(*library.pool, sql); }

void directory_exec(db::Library& library, std::int64_t directory_id, const std::string& sql) {
  exec(directory_pool(library, directory_id), sql);
}

std::int64_t main_int(db::Library& library, const std::string& sql) {
  auto conn = checked_out(*library.pool);
  return query_int(conn.get(), sql);
}

std::int64_t directory_int(db::Library& library, std::int64_t directory_id,
                           const std::string& sql) {
  auto conn = checked_out(directory_pool(library, directory_id));
  return query_int(conn.get(), sql);
}

}  // namespace varnica::test
