/*
 * Moves a library's folders from their own databases into the main one with the real migration
 * steps, and reads back where a folder's pictures are kept. place_folders picks the starting
 * state, and migrate_to_main_database checks its own result through has_own_database and
 * read_storage. The checks are non-fatal, so a test runs on after a failure.
 */
#include "support/folder_storage_fixture.hpp"

#include "db/directory_db.hpp"
#include "services/migration/cleanup.hpp"
#include "services/migration/copy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnica::test {

std::string_view storage_name(db::FolderStorage storage) {
  return db::folder_storage_text(storage);
}

void migrate_to_main_database(db::Library& library) {
  // Listed before the deletion, since the final loop needs the ids of databases that are gone by
  // then.
  const auto ids = db::list_directory_db_ids(library.directory_dbs.directories_dir());
  for (const std::int64_t id : ids) {
    const auto copied =
        services::migration::copy_directory_images(library, id, "directory " + std::to_string(id));
    // The message is evaluated only on failure, so front() is not called on an empty list.
    EXPECT_TRUE(copied.errors.empty()) << copied.errors.front();
    EXPECT_EQ(copied.failed, 0) << "directory " << id;
  }
  const nlohmann::json deleted = services::migration::delete_source_databases(library);
  EXPECT_EQ(deleted["success"], true) << deleted.dump();
  for (const std::int64_t id : ids) {
    EXPECT_FALSE(has_own_database(library, id)) << "directory " << id;
    EXPECT_EQ(read_storage(library, id), db::FolderStorage::MainDatabase) << "directory " << id;
  }
}

void place_folders(db::Library& library, db::FolderStorage storage) {
  if (storage == db::FolderStorage::MainDatabase) migrate_to_main_database(library);
}

bool has_own_database(const db::Library& library, std::int64_t directory_id) {
  return db::directory_db_exists(library.directory_dbs.directories_dir(), directory_id);
}

db::FolderStorage read_storage(db::Library& library, std::int64_t directory_id) {
  auto main = library.pool->get();
  EXPECT_TRUE(main) << main.error().message;
  if (!main) return db::FolderStorage::OwnDatabase;
  const auto storage =
      db::read_folder_storage(**main, library.directory_dbs.directories_dir(), directory_id);
  EXPECT_TRUE(storage && *storage) << "directory " << directory_id;
  // The outer layer says whether the read worked, the inner one whether it gave a storage.
  return storage && *storage ? **storage : db::FolderStorage::OwnDatabase;
}

}  // namespace varnica::test
