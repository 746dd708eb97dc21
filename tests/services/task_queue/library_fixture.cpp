/*
 * Builds a real library on disk for the task queue tests and wraps the SQL they repeat. The
 * constructor creates the primary library and registers it, and the helpers then borrow a
 * connection from a library's pool. They report trouble as non-fatal gtest failures, so a test
 * runs on after one.
 */
#include "services/task_queue/library_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::test {

LibraryFixture::LibraryFixture() : control(std::make_shared<services::task_queue::TaskQueueControl>()) {
  auto library = db::create_library(dir.path(), "Local Library");
  if (!library) ADD_FAILURE() << library.error().message;
  primary = *library;
  registry = std::make_unique<db::LibraryRegistry>(primary);
}

std::shared_ptr<db::Library> LibraryFixture::mount_library() {
  // The fixture holds the folder, so it outlives this call along with the library stored in it.
  extra_dirs.push_back(std::make_unique<TempDir>());
  auto library = db::create_library(extra_dirs.back()->path(), "Mounted");
  if (!library) ADD_FAILURE() << library.error().message;
  registry->register_library(*library);
  return *library;
}

std::int64_t LibraryFixture::add_directory(const std::string& path, bool auto_age_detect, db::Library* library) {
  db::Library& target = library ? *library : *primary;
  auto conn = target.pool->get();
  EXPECT_TRUE(conn);
  auto changed = (*conn)->execute("INSERT INTO watch_directories (path, name, auto_age_detect) VALUES (?1, ?2, ?3)",
                                  path, "dir", auto_age_detect ? 1 : 0);
  EXPECT_TRUE(changed) << changed.error().message;
  // SQLite keeps the last rowid per connection, so it is read from the one that ran the insert.
  const std::int64_t id = (*conn)->last_insert_rowid();
  EXPECT_TRUE(target.directory_dbs.create_directory_pool(id));  // as adding a folder does
  return id;
}

db::PooledConnection LibraryFixture::main_connection() {
  auto conn = primary->pool->get();
  EXPECT_TRUE(conn);
  return std::move(*conn);
}

std::string LibraryFixture::task_column(std::int64_t task_id, const std::string& column) {
  // A column name can't be a bound parameter, so it is pasted into the SQL; only the id is bound.
  auto value = main_connection()->query_value<std::string>("SELECT " + column + " FROM task_queue WHERE id = ?1",
                                                           task_id);
  EXPECT_TRUE(value);
  return value && *value ? **value : "";
}

std::int64_t LibraryFixture::count_tasks(const std::string& where) {
  auto value = main_connection()->query_value<std::int64_t>("SELECT COUNT(*) FROM task_queue WHERE " + where);
  EXPECT_TRUE(value);
  // -1 can't be a real count, so a failed query stays distinct from an empty result, which is 0.
  return value && *value ? **value : -1;
}

}  // namespace varnica::test
