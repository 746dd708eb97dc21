/*
 * Runs a statement on the main database or on a folder's own one through a connection from the
 * matching pool. Failing to get a pool or connection throws, while a failing statement in exec is
 * recorded as a test failure and the test goes on. main_exec also creates the databases of folders
 * that its SQL may have added.
 */
#include "support/library_sql.hpp"

#include "db/folder_storage.hpp"
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::test {
namespace {

db::PooledConnection checked_out(db::ConnectionPool& pool) {
  auto conn = pool.get();
  if (!conn) throw std::runtime_error("no connection: " + conn.error().message);
  return std::move(*conn);
}

// Returns a reference, so it relies on directory_dbs keeping the pool alive after the local result
// is gone.
db::ConnectionPool& directory_pool(db::Library& library, std::int64_t directory_id) {
  auto pool = library.directory_dbs.create_directory_pool(directory_id);
  if (!pool) throw std::runtime_error("no directory pool: " + pool.error().message);
  return **pool;
}

void exec(db::ConnectionPool& pool, const std::string& sql) {
  auto conn = checked_out(pool);
  auto r = conn->exec(sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
}

}  // namespace

void main_exec(db::Library& library, const std::string& sql) {
  exec(*library.pool, sql);
  give_added_folders_databases(library);
}

void give_added_folders_databases(db::Library& library) {
  auto conn = checked_out(*library.pool);
  // The ids are collected first and the statement ends with its scope, so the same connection is
  // free for the storage lookups below.
  std::vector<std::int64_t> folders;
  {
    auto st = conn->prepare("SELECT id FROM watch_directories");
    ASSERT_TRUE(st);
    while (*st->step()) folders.push_back(st->get_int64(0));
  }
  const auto& dir = library.directory_dbs.directories_dir();
  for (const std::int64_t id : folders) {
    // Skips folders that already have a database and those that keep their pictures elsewhere, so
    // calling this repeatedly is harmless.
    if (db::directory_db_exists(dir, id) ||
        db::read_folder_storage(*conn, dir, id).value() != db::FolderStorage::OwnDatabase)
      continue;
    ASSERT_TRUE(library.directory_dbs.create_directory_pool(id));
  }
}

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
