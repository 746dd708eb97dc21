// The store of one folder's pictures behaves the same over a folder's own database and over
// the main database's rows of that folder, where pictures of equal content are one row shared
// by every folder that holds them.
#include "services/folder_store/folder_store.hpp"

#include "db/directory_db.hpp"
#include "support/library_sql.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace varnica::services::folder_store {
namespace {

namespace fs = std::filesystem;
using db::FolderStorage;

class FolderStoreTest : public ::testing::TestWithParam<FolderStorage> {
 protected:
  void SetUp() override {
    library_ = *db::create_library(root_.path(), "x");
    auto main = *library_->pool->get();
    ASSERT_TRUE(main->exec("INSERT INTO watch_directories (id, path) VALUES (1, '/a'), (2, '/b')"));
    for (std::int64_t id : {1, 2}) {
      ASSERT_TRUE(db::write_folder_storage(*main, id, GetParam()));
    }
    test::give_added_folders_databases(*library_);
  }

  FolderStore open(std::int64_t id) {
    auto store = FolderStore::open(*library_, id);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }

  // A picture of `hash` with one file at `path` in folder `id`, as an import adds it.
  std::int64_t add(std::int64_t id, const std::string& path, const std::string& hash) {
    auto store = open(id);
    auto image = store.store_image_by_hash(hash);
    std::int64_t image_id = image && *image ? **image : 0;
    if (!image_id) {
      EXPECT_TRUE(store.conn().execute(
          "INSERT INTO images (filename, file_hash) VALUES (?1, ?2)", hash + ".png", hash));
      image_id = store.conn().last_insert_rowid();
    }
    EXPECT_TRUE(store.insert_file(image_id, path, "png"));
    return image_id;
  }

  test::TempDir root_;
  std::shared_ptr<db::Library> library_;
};

TEST_P(FolderStoreTest, EachFolderSeesOnlyItsOwnPicturesAndFileRows) {
  const auto a = add(1, "/a/x.png", "00000000000000aa");
  add(1, "/a/y.png", "00000000000000bb");
  const auto b = add(2, "/b/x.png", "00000000000000aa");
  auto one = open(1);
  auto two = open(2);
  EXPECT_EQ(one.counts()->images, 2);
  EXPECT_EQ(two.counts()->images, 1);
  EXPECT_EQ(*one.file_paths(a, FilePaths::All), std::vector<std::string>{"/a/x.png"});
  EXPECT_EQ(*two.file_paths(b, FilePaths::All), std::vector<std::string>{"/b/x.png"});
  EXPECT_TRUE(*two.image_by_hash("00000000000000aa"));
  EXPECT_FALSE(*two.image_by_hash("00000000000000bb"));
  EXPECT_EQ(two.image_ids()->size(), 1u);
  ASSERT_TRUE(two.refresh_counts());
  auto main = *library_->pool->get();
  EXPECT_EQ(main->query_value<std::int64_t>("SELECT image_count FROM watch_directories WHERE id = 2")
                ->value(),
            1);
}

TEST_P(FolderStoreTest, RemovingAFileLeavesTheOtherFoldersCopy) {
  add(1, "/a/x.png", "00000000000000aa");
  add(2, "/b/x.png", "00000000000000aa");
  auto one = open(1);
  const auto removed = one.remove_file("/a/x.png");
  ASSERT_TRUE(removed && *removed);
  // In the main database the shared row stays for folder 2; in its own, folder 1's went.
  EXPECT_EQ((*removed)->image_removed, GetParam() == FolderStorage::OwnDatabase);
  EXPECT_EQ(one.counts()->images, 0);
  auto two = open(2);
  EXPECT_EQ(two.counts()->images, 1);
  EXPECT_EQ(*one.remove_file("/a/none.png"), std::nullopt);
  EXPECT_TRUE(*two.remove_image(*two.image_by_hash("00000000000000aa").value()));
  EXPECT_EQ(two.counts()->images, 0);
}

TEST_P(FolderStoreTest, AThumbnailIsInUseWhileAnyPictureHasItsContent) {
  add(1, "/a/x.png", "00000000000000aa");
  add(2, "/b/x.png", "00000000000000aa");
  fs::create_directories(library_->thumbnails_dir());
  const auto thumb = library_->thumbnails_dir() / "00000000000000aa.webp";
  std::ofstream(thumb) << "webp";
  ASSERT_TRUE(open(1).remove_file("/a/x.png"));
  EXPECT_FALSE(delete_thumbnail_if_unused(*library_, "00000000000000aa"));
  EXPECT_TRUE(fs::exists(thumb));
  ASSERT_TRUE(open(2).remove_file("/b/x.png"));
  EXPECT_TRUE(delete_thumbnail_if_unused(*library_, "00000000000000aa"));
  EXPECT_FALSE(fs::exists(thumb));
}

TEST_P(FolderStoreTest, OnlyAFolderKeptInItsOwnDatabaseHasADatabaseFile) {
  add(1, "/a/x.png", "00000000000000aa");
  const bool own = GetParam() == FolderStorage::OwnDatabase;
  EXPECT_EQ(db::directory_db_exists(library_->directory_dbs.directories_dir(), 1), own);
  EXPECT_EQ(FolderStore::open(*library_, 9).error().message(), "Directory not found");
  const auto folders = list_folders(*library_);
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[1].storage, GetParam());
}

// Deleting a folder's database holds it until the folder is recorded as kept in the main
// database. An opening of the folder's store in that time, either way it is asked for, waits
// and then opens the main database's store: it never makes the deleted file again.
TEST(FolderStoreOpening, AnOpeningDuringTheDeletionOfTheFoldersDatabaseMakesNoFile) {
  using Open = AppResult<FolderStore> (*)(db::Library&);
  const std::pair<const char*, Open> ways[] = {
      {"open", [](db::Library& l) { return FolderStore::open(l, 1); }},
      {"open_as",
       [](db::Library& l) { return FolderStore::open_as(l, 1, FolderStorage::OwnDatabase); }}};
  for (const auto& [way, opening] : ways) {
    SCOPED_TRACE(way);
    test::TempDir root;
    auto library = *db::create_library(root.path(), "x");
    auto main = *library->pool->get();
    ASSERT_TRUE(main->exec("INSERT INTO watch_directories (id, path) VALUES (1, '/a')"));
    ASSERT_TRUE(db::write_folder_storage(*main, 1, FolderStorage::OwnDatabase));
    ASSERT_TRUE(library->directory_dbs.create_directory_pool(1));  // as adding the folder does
    ASSERT_TRUE(opening(*library));
    const auto file = db::directory_db_path(library->directory_dbs.directories_dir(), 1);
    ASSERT_TRUE(fs::exists(file));

    std::future<AppResult<FolderStore>> opened;
    {
      const auto held = library->directory_dbs.hold_database(1);
      std::promise<void> started;
      opened = std::async(std::launch::async, [&, opening = opening] {
        started.set_value();
        return opening(*library);
      });
      started.get_future().wait();
      // Time for an opening that did not wait for the hold to read the storage of before.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(library->directory_dbs.delete_unused_directory_db(held));
      ASSERT_TRUE(db::write_folder_storage(*main, 1, FolderStorage::MainDatabase));
    }
    auto store = opened.get();
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_TRUE(store->in_main());
    EXPECT_FALSE(fs::exists(file));
  }
}

INSTANTIATE_TEST_SUITE_P(Storages, FolderStoreTest,
                         ::testing::Values(FolderStorage::OwnDatabase, FolderStorage::MainDatabase),
                         [](const auto& info) {
                           return info.param == FolderStorage::OwnDatabase ? "OwnDatabase"
                                                                           : "MainDatabase";
                         });

}  // namespace
}  // namespace varnica::services::folder_store
