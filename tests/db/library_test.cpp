#include "db/library.hpp"

#include "db/folder_storage.hpp"

#include "app/settings.hpp"
#include "support/open_files.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::db {
namespace {
namespace fs = std::filesystem;

TEST(Library, OpeningCreatesTheLayoutAndKeepsItsUuid) {
  test::TempDir root;
  auto lib = create_library(root.path(), "Local Library");
  ASSERT_TRUE(lib) << lib.error().message;
  for (const char* name : {"thumbnails", "directories", "library.db", "settings.json"}) {
    EXPECT_TRUE(fs::exists(root / name)) << name;
  }
  EXPECT_EQ((*lib)->uuid, app::load_settings_file(root.path())["library_uuid"]);
  EXPECT_EQ((*lib)->name, "Local Library");
  {
    auto conn = *(*lib)->pool->get();
    EXPECT_EQ(test::query_int(*conn, "SELECT MAX(version) FROM schema_version"), 28);
  }
  std::string uuid = (*lib)->uuid;
  lib->reset();
  auto reopened = open_library(root.path(), "again");
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->uuid, uuid);
}

// A closed library (an unmounted one) lets go of every database file: idle connections at
// once, one still checked out when it comes back. No pool opens again.
TEST(Library, ClosingLetsGoOfEveryDatabaseFile) {
  test::TempDir root;
  auto lib = *create_library(root.path(), "x");
  ASSERT_TRUE((*lib->directory_dbs.create_directory_pool(1))->get());
  {
    auto held = lib->pool->get();
    ASSERT_TRUE(held);
    ASSERT_FALSE(test::open_files_below(root.path()).empty());

    lib->close();
    const auto main = lib->pool->get();
    ASSERT_FALSE(main);
    EXPECT_EQ(main.error().message, (root / "library.db").string() + " is closed");
    for (std::int64_t id : {1, 2}) {
      const auto directory = lib->directory_dbs.create_directory_pool(id);
      ASSERT_FALSE(directory);
      EXPECT_EQ(directory.error().message,
                "Directory databases of " + root.path().string() + " are closed");
    }
    EXPECT_FALSE(lib->directory_dbs.get_existing_directory_pool(1));
    EXPECT_EQ(test::query_int(**held, "SELECT 7"), 7);  // the holder finishes its work
  }
  EXPECT_EQ(test::open_files_below(root.path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root / "directories" / "2.db"));
}

// Folders recorded before storages were kept get theirs from the disk once, at the opening;
// afterwards the record alone decides.
TEST(Library, OpeningRecordsEachFoldersStorageOnce) {
  test::TempDir root;
  {
    auto lib = create_library(root.path(), "x");
    ASSERT_TRUE(lib);
    auto conn = *(*lib)->pool->get();
    ASSERT_TRUE(conn->exec(
        "INSERT INTO watch_directories (id, path) VALUES (1, '/a'), (2, '/b');"
        "INSERT INTO images (id, filename, file_hash) VALUES (1, 'x.png', 'h');"
        "INSERT INTO image_files (image_id, original_path, watch_directory_id) "
        "VALUES (1, '/b/x.png', 2);"
        "UPDATE watch_directories SET storage = NULL;"));
    ASSERT_TRUE((*lib)->directory_dbs.create_directory_pool(1));
  }
  auto lib = create_library(root.path(), "x");
  ASSERT_TRUE(lib);
  auto conn = *(*lib)->pool->get();
  const auto dir = (*lib)->directory_dbs.directories_dir();
  EXPECT_EQ(read_folder_storage(*conn, dir, 1).value(), FolderStorage::OwnDatabase);
  EXPECT_EQ(read_folder_storage(*conn, dir, 2).value(), FolderStorage::MainDatabase);
  EXPECT_EQ(read_folder_storage(*conn, dir, 3).value(), std::nullopt);
  // A file appearing later does not move a folder recorded as kept in the main database.
  ASSERT_TRUE((*lib)->directory_dbs.create_directory_pool(2));
  EXPECT_EQ(read_folder_storage(*conn, dir, 2).value(), FolderStorage::MainDatabase);
}

// A library's databases are made when it is created, or its folder added; once its root lost
// library.db (a drive unplugged leaves its mount point, empty) no opening, pool, checkpoint or
// thumbnail writes anything there.
TEST(Library, NothingIsWrittenUnderARootThatLostItsDatabase) {
  test::TempDir parent;
  const fs::path root = parent / "drive";
  fs::create_directory(root);
  const auto never_made = open_library(root, "x");
  ASSERT_FALSE(never_made);
  EXPECT_NE(never_made.error().message.find("Database file is unavailable: " +
                                            (root / "library.db").string()),
            std::string::npos)
      << never_made.error().message;
  EXPECT_TRUE(fs::is_empty(root));

  auto lib = *create_library(root, "x");
  ASSERT_TRUE(lib->directory_dbs.create_directory_pool(1));
  EXPECT_TRUE(lib->root_present());
  fs::rename(root, parent / "away");
  fs::create_directory(root);

  EXPECT_FALSE(lib->root_present());
  EXPECT_EQ(lib->writable_thumbnails_dir(), std::nullopt);
  {
    auto held = *lib->pool->get();  // the pool's idle connection still reaches the old file
    EXPECT_FALSE(lib->pool->get());
  }
  EXPECT_FALSE(lib->directory_dbs.get_directory_pool(2));
  EXPECT_FALSE(lib->directory_dbs.create_directory_pool(3));
  LibraryRegistry registry(lib);
  registry.checkpoint_all();
  EXPECT_FALSE(open_library(root, "x"));
  EXPECT_TRUE(fs::is_empty(root));
}

// A folder recorded before folders had databases of their own is given its database at the
// opening, as adding it would: no later open makes one.
TEST(Library, OpeningGivesAnOldFolderItsDatabase) {
  test::TempDir root;
  {
    auto lib = *create_library(root.path(), "x");
    auto conn = *lib->pool->get();
    ASSERT_TRUE(
        conn->exec("INSERT INTO watch_directories (id, path) VALUES (6, '/a');"
                   "UPDATE watch_directories SET storage = NULL;"));
  }
  auto lib = *open_library(root.path(), "x");
  EXPECT_TRUE(fs::is_regular_file(root / "directories" / "6.db"));
  EXPECT_TRUE(lib->directory_dbs.get_directory_pool(6));
}

TEST(Library, OpeningFailsClearly) {
  test::TempDir root;
  auto missing = create_library(root / "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Library path does not exist: " + (root / "nope").string());

  root.write("settings.json", "[1]");
  auto not_object = create_library(root.path(), "x");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "settings.json is not a JSON object");
}

TEST(LibraryRegistry, ResolvesPrimaryAndMountedLibraries) {
  test::TempDir a, b, c;
  auto primary = *create_library(a.path(), std::string(kPrimaryLibraryName));
  auto mounted = *create_library(b.path(), "B");
  LibraryRegistry registry(primary);

  EXPECT_EQ(registry.get_library("primary"), primary);
  EXPECT_EQ(registry.get_library(primary->uuid), primary);
  EXPECT_EQ(registry.get_library("Primary"), nullptr);
  EXPECT_EQ(registry.all_libraries(), std::vector<std::shared_ptr<Library>>{primary});
  EXPECT_FALSE(registry.is_library_open(mounted->uuid));

  EXPECT_EQ(registry.register_library(mounted), mounted->uuid);
  EXPECT_EQ(registry.get_library(mounted->uuid), mounted);
  EXPECT_TRUE(registry.is_library_open(mounted->uuid));
  EXPECT_EQ(registry.all_libraries().size(), 2u);
  EXPECT_EQ(registry.all_libraries().front(), primary);

  // A library with the same uuid replaces the first one.
  fs::copy_file(b / "settings.json", c / "settings.json");
  auto twin = *create_library(c.path(), "C");
  ASSERT_EQ(twin->uuid, mounted->uuid);
  registry.register_library(twin);
  EXPECT_EQ(registry.get_library(mounted->uuid)->name, "C");
  EXPECT_EQ(registry.all_libraries().size(), 2u);

  EXPECT_FALSE(registry.unmount_library("primary"));
  EXPECT_FALSE(registry.unmount_library(primary->uuid));
  EXPECT_EQ(registry.get_library("primary"), primary);
  EXPECT_TRUE(registry.unmount_library(twin->uuid));
  EXPECT_FALSE(registry.unmount_library(twin->uuid));
  EXPECT_EQ(registry.get_library(twin->uuid), nullptr);
  // A holder keeps a usable library after it was unmounted.
  EXPECT_TRUE(twin->pool->get());
  EXPECT_EQ(library_not_found_message("abc"), "Library 'abc' not found or not mounted");
}

}  // namespace
}  // namespace varnica::db
