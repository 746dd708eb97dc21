#include "services/file_tracker.hpp"

#include "platform/mounts.hpp"
#include "services/events.hpp"
#include "services/folder_store/import_rows.hpp"
#include "services/folder_store/maintenance_rows.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/import.hpp"
#include "services/library_fixture.hpp"
#include "support/folder_storage_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

namespace varnica::services {
namespace {
namespace fs = std::filesystem;

TEST(FileAvailability, ClimbsToTheNearestExistingFolder) {
  test::TempDir dir;
  fs::path file = dir.write("a/b.png", "x");
  fs::create_directory_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string path;
    FileStatus want;
  };
  const Case cases[] = {
      {file.string(), FileStatus::Available},
      {(dir / "a").string(), FileStatus::Available},
      {(dir / "a/gone.png").string(), FileStatus::Missing},
      {(dir / "gone/deeper/c.png").string(), FileStatus::Missing},
      {(dir / "dangling").string(), FileStatus::Missing},
      {"no-such-file-in-cwd.png", FileStatus::DriveOffline},
  };
  for (const auto& c : cases) EXPECT_EQ(check_file_availability(c.path), c.want) << c.path;
  EXPECT_EQ(file_status_text(FileStatus::DriveOffline), "drive_offline");
}

// An unmounted drive leaves its mount-point folder behind: its files are offline, not gone.
TEST(FileAvailability, FilesOfAnUnmountedFileSystemAreOffline) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  test::TempDir dir;
  fs::path point = dir / "drive";
  fs::create_directory(point);
  ASSERT_EQ(mount("varnica-test", point.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  platform::MountTable::system_mount_of(point, /*reread=*/true);  // seen while mounted
  fs::path file = point / "pics/a.png";
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << "x"; }

  EXPECT_EQ(check_file_availability(file.string()), FileStatus::Available);
  EXPECT_EQ(check_file_availability((point / "pics/gone.png").string()), FileStatus::Missing);

  ASSERT_EQ(umount(point.c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(fs::is_directory(point));
  EXPECT_EQ(check_file_availability(file.string()), FileStatus::DriveOffline);
}

// One directory with its folder on disk and rows of every kind.
class FileTrackerTest : public ::testing::Test {
 protected:
  test::TestLibrary lib;
  test::TempDir folder;
  std::int64_t dir = lib.add_directory(folder.path().string());

  std::string present(const std::string& name) { return folder.write(name, "x").string(); }
  std::string gone(const std::string& name) { return (folder / name).string(); }
  std::int64_t rows() { return lib.count(dir, "SELECT COUNT(*) FROM image_files"); }
  std::int64_t images() { return lib.count(dir, "SELECT COUNT(*) FROM images"); }
};

TEST_F(FileTrackerTest, VerifyConfirmsForgetsAndLeavesOfflineRowsAlone) {
  // A present file whose row says missing comes back; last_verified_at stays as it was.
  lib.add_image(dir, present("back.png"), "aaaaaaaaaaaaaaaa", "missing");
  // An image with two files, one of them gone: only that row goes.
  auto shared = lib.add_image(dir, present("keep.png"), "bbbbbbbbbbbbbbbb");
  lib.add_file_row(dir, shared, gone("copy.png"));
  auto kept_thumb = lib.add_thumbnail("bbbbbbbbbbbbbbbb");
  // The last file of an image is gone: the image, its tags and its thumbnail go too.
  auto lost = lib.add_image(dir, gone("sub/lost.png"), "cccccccccccccccc");
  auto lost_thumb = lib.add_thumbnail("cccccccccccccccc");
  lib.directory(dir)->execute("INSERT INTO image_tags (image_id, tag_id) VALUES (?1, 7)", lost);
  // Already offline: not examined, even though its folder exists now.
  lib.add_image(dir, gone("offline.png"), "dddddddddddddddd", "drive_offline");

  auto counts = verify_directory_files(*lib.library(), dir);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->verified, 2);
  EXPECT_EQ(counts->deleted, 2);
  EXPECT_EQ(counts->drive_offline, 0);

  EXPECT_EQ(lib.count(dir, "SELECT COUNT(*) FROM image_files WHERE file_status = 'available' AND "
                           "file_exists = 1 AND last_verified_at IS NULL"),
            2);
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(images(), 3);
  EXPECT_EQ(lib.count(dir, "SELECT COUNT(*) FROM image_tags"), 0);
  EXPECT_TRUE(fs::exists(kept_thumb));
  EXPECT_FALSE(fs::exists(lost_thumb));

  test::TestLibrary empty;
  auto none = verify_directory_files(*empty.library(), empty.add_directory("/nowhere"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->verified + none->deleted + none->drive_offline, 0);
}

TEST_F(FileTrackerTest, CleanForgetsGoneFilesButNothingWhenTheFolderIsAbsent) {
  lib.add_image(dir, present("a.png"), "aaaaaaaaaaaaaaaa");
  auto shared = lib.add_image(dir, present("b.png"), "bbbbbbbbbbbbbbbb");
  lib.add_file_row(dir, shared, gone("b-copy.png"), "drive_offline");
  lib.add_image(dir, gone("c.png"), "cccccccccccccccc");
  auto thumb = lib.add_thumbnail("cccccccccccccccc");

  auto removed = clean_missing_files(*lib.library(), dir);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(images(), 2);
  EXPECT_FALSE(fs::exists(thumb));

  // An unreadable watched folder looks like every file vanished: refuse instead.
  lib.add_image(dir, gone("d.png"), "dddddddddddddddd");
  fs::rename(folder.path(), folder.path().string() + "-away");
  auto refused = clean_missing_files(*lib.library(), dir);
  fs::rename(folder.path().string() + "-away", folder.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 400);
  EXPECT_EQ(refused.error().message(), "Directory path does not exist");
  EXPECT_EQ(rows(), 3);
}

TEST_F(FileTrackerTest, RemovingAReferenceMatchesTheExactPathOnly) {
  auto path = gone("Photo.png");
  lib.add_image(dir, path, "aaaaaaaaaaaaaaaa");
  auto thumb = lib.add_thumbnail("aaaaaaaaaaaaaaaa");

  for (const std::string& other : {gone("photo.png"), gone("never.png")}) {
    ASSERT_TRUE(remove_file_reference(*lib.library(), other, dir));
  }
  EXPECT_EQ(rows(), 1);

  ASSERT_TRUE(remove_file_reference(*lib.library(), path, dir));
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(images(), 0);
  EXPECT_FALSE(fs::exists(thumb));
}

// Two folders with real imported pictures, kept in their own databases or moved into the main
// one: `one` holds keep.png, lost.png and dup.png, `two` holds orig.png with dup.png's
// content (in the main database one picture shown by both folders).
class FileTrackerInStore : public ::testing::TestWithParam<db::FolderStorage> {
 protected:
  void SetUp() override {
    one = lib.add_directory(first.path().string());
    two = lib.add_directory(second.path().string());
    int shade = 0;
    for (const auto& [dir, file] : std::vector<std::pair<std::int64_t, fs::path>>{
             {one, first / "keep.png"}, {one, first / "lost.png"}, {two, second / "orig.png"}}) {
      test::write_solid_image(file, 20, 10, {40.0 * ++shade, 10, 10});
      import(dir, file);
    }
    fs::copy_file(second / "orig.png", first / "dup.png");
    import(one, first / "dup.png");
    test::place_folders(*lib.library(), GetParam());
  }
  void TearDown() override {
    if (GetParam() != db::FolderStorage::MainDatabase) return;
    EXPECT_FALSE(test::has_own_database(*lib.library(), one));
    EXPECT_FALSE(test::has_own_database(*lib.library(), two));
  }

  void import(std::int64_t dir, const fs::path& file) {
    auto r = importer::import_file(events, *lib.library(), file.string(), dir, false);
    ASSERT_TRUE(r && r->status == importer::ImportStatus::Imported)
        << (r ? r->message.value_or("") : r.error().text());
  }
  folder_store::FolderStore store(std::int64_t dir) {
    auto opened = folder_store::FolderStore::open(*lib.library(), dir);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(*opened);
  }
  // The file names the folder records.
  std::set<std::string> recorded(std::int64_t dir) {
    auto s = store(dir);
    std::set<std::string> names;
    for (const auto& row : *folder_store::folder_file_rows(s, folder_store::FileRows::All)) {
      names.insert(fs::path(row.path).filename().string());
    }
    return names;
  }
  fs::path thumbnail_of(const fs::path& file) {
    return lib.library()->thumbnails_dir() / (importer::compute_file_hash(file).value() + ".webp");
  }

  test::TestLibrary lib;
  test::TempDir first, second;
  std::int64_t one = 0, two = 0;
  BroadcastChannel events;
};

INSTANTIATE_TEST_SUITE_P(BothStores, FileTrackerInStore, ::testing::ValuesIn(test::kBothStorages),
                         [](const auto& info) {
                           return std::string(test::storage_name(info.param));
                         });

// Verify and clean forget the folder's vanished files alike: the other folder keeps the picture
// it shows, with its thumbnail; a picture left without a file goes with its thumbnail.
TEST_P(FileTrackerInStore, VanishedFilesAreForgottenInThisFolderOnly) {
  const struct {
    const char* name;
    std::function<std::int64_t(db::Library&, std::int64_t)> forget;
  } operations[] = {
      {"verify",
       [](db::Library& l, std::int64_t d) { return verify_directory_files(l, d)->deleted; }},
      {"clean", [](db::Library& l, std::int64_t d) { return *clean_missing_files(l, d); }},
  };
  const auto lost_thumb = thumbnail_of(first / "lost.png");
  const auto shared_thumb = thumbnail_of(second / "orig.png");
  fs::rename(first / "lost.png", first / "lost.bak");
  fs::rename(first / "dup.png", first / "dup.bak");
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.forget(*lib.library(), one), 2);
    EXPECT_EQ(recorded(one), std::set<std::string>{"keep.png"});
    EXPECT_EQ(recorded(two), std::set<std::string>{"orig.png"});
    EXPECT_EQ(store(one).image_ids()->size(), 1u);
    EXPECT_EQ(store(two).image_ids()->size(), 1u);
    EXPECT_FALSE(fs::exists(lost_thumb));
    EXPECT_TRUE(fs::exists(shared_thumb));
    // Back on disk and imported again for the next operation.
    fs::rename(first / "lost.bak", first / "lost.png");
    fs::rename(first / "dup.bak", first / "dup.png");
    import(one, first / "lost.png");
    import(one, first / "dup.png");
    fs::rename(first / "lost.png", first / "lost.bak");
    fs::rename(first / "dup.png", first / "dup.bak");
  }
}

TEST_P(FileTrackerInStore, OnePathIsForgottenInTheFolderThatRecordsIt) {
  const std::string dup = (first / "dup.png").string();
  ASSERT_TRUE(remove_file_reference(*lib.library(), (second / "dup.png").string(), two));
  ASSERT_TRUE(remove_file_reference(*lib.library(), dup, two));  // another folder's path
  EXPECT_EQ(recorded(one).count("dup.png"), 1u);
  ASSERT_TRUE(remove_file_reference(*lib.library(), dup, one));
  EXPECT_EQ(recorded(one), (std::set<std::string>{"keep.png", "lost.png"}));
  EXPECT_EQ(recorded(two), std::set<std::string>{"orig.png"});

  // The library action finds the folder of a vanished path by its record.
  fs::remove(second / "orig.png");
  EXPECT_TRUE(*forget_missing_file(*lib.library(), (second / "orig.png").string()));
  EXPECT_EQ(recorded(two), std::set<std::string>{});
  EXPECT_FALSE(*forget_missing_file(*lib.library(), (second / "orig.png").string()));
  EXPECT_EQ(recorded(one).size(), 2u);
}

// A file found gone where it was asked for is marked missing, not forgotten: its row, picture
// and thumbnail stay for its return, and only the first call marks it.
TEST_P(FileTrackerInStore, AFileFoundGoneIsMarkedMissingOnceAndKeptForItsReturn) {
  const std::string lost = (first / "lost.png").string();
  const auto status_of = [&](std::int64_t dir, const std::string& path) {
    auto s = store(dir);
    return s.conn()
        .query_value<std::string>(
            "SELECT file_status || ' ' || file_exists FROM image_files WHERE original_path = ?1",
            path)
        ->value_or("no row");
  };
  fs::rename(lost, first / "lost.bak");
  ASSERT_EQ(*folder_recording(*lib.library(), lost), one);
  EXPECT_TRUE(*mark_file_missing(*lib.library(), one, lost));
  EXPECT_FALSE(*mark_file_missing(*lib.library(), one, lost));
  EXPECT_FALSE(*mark_file_missing(*lib.library(), two, lost));  // not that folder's row
  EXPECT_FALSE(*mark_file_missing(*lib.library(), one, (first / "never.png").string()));
  EXPECT_EQ(status_of(one, lost), "missing 0");
  EXPECT_EQ(status_of(one, (first / "keep.png").string()), "available 1");
  EXPECT_EQ(status_of(two, (second / "orig.png").string()), "available 1");
  EXPECT_EQ(recorded(one), (std::set<std::string>{"dup.png", "keep.png", "lost.png"}));
  EXPECT_TRUE(fs::exists(thumbnail_of(first / "lost.bak")));

  fs::rename(first / "lost.bak", lost);
  EXPECT_EQ(verify_directory_files(*lib.library(), one)->verified, 3);
  EXPECT_EQ(status_of(one, lost), "available 1");
  EXPECT_FALSE(folder_recording(*lib.library(), (first / "never.png").string())->has_value());
}

// What a start after the drive was unplugged sees: a readable folder whose recorded mount
// point is not mounted. Nothing of it is forgotten, and verify marks its files offline.
TEST_F(FileTrackerTest, AFolderWhoseRecordedMountPointIsNotMountedIsOffline) {
  const std::string path = gone("a.png");
  lib.add_image(dir, path, "aaaaaaaaaaaaaaaa");
  auto main = lib.main();
  ASSERT_TRUE(main->execute("UPDATE watch_directories SET mount_point = ?1 WHERE id = ?2",
                            folder.path().string(), dir));
  auto refused = require_folder_online(*main, dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 400);
  EXPECT_EQ(refused.error().message(), "Directory path does not exist");
  EXPECT_FALSE(clean_missing_files(*lib.library(), dir));
  EXPECT_FALSE(remove_file_reference(*lib.library(), path, dir));
  EXPECT_EQ(check_file_availability(path), FileStatus::DriveOffline);
  auto counts = verify_directory_files(*lib.library(), dir);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(counts->deleted, 0);
  EXPECT_EQ(counts->drive_offline, 1);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(images(), 1);
}

// A folder registered before mount points were recorded gets one once it is there and not
// empty: an empty one may be the mount point of an absent drive.
TEST_F(FileTrackerTest, AMissingMountPointIsRecordedOnceTheFolderHoldsSomething) {
  auto main = lib.main();
  const auto recorded = [&] {
    return main
        ->query_value<std::string>("SELECT mount_point FROM watch_directories WHERE id = ?1", dir)
        .value();
  };
  ASSERT_TRUE(require_folder_online(*main, dir));
  EXPECT_EQ(recorded(), std::nullopt);
  present("a.png");
  ASSERT_TRUE(require_folder_online(*main, dir));
  ASSERT_TRUE(recorded());
  EXPECT_EQ(*recorded(), folder_mount_point(folder.path().string(), false).value());
  EXPECT_FALSE(require_folder_online(*main, lib.add_directory((folder / "nowhere").string())));
}

// Verify keeps the files of an unmounted drive, marked offline.
TEST(FileTrackerOffline, VerifyMarksFilesOfAnUnmountedDriveOffline) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  test::TestLibrary lib;
  test::TempDir dir;
  fs::path point = dir / "drive";
  fs::create_directory(point);
  ASSERT_EQ(mount("varnica-test", point.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  platform::MountTable::system_mount_of(point, /*reread=*/true);  // seen while mounted
  { std::ofstream(point / "a.png") << "x"; }
  auto id = lib.add_directory(point.string());
  lib.add_image(id, (point / "a.png").string(), "aaaaaaaaaaaaaaaa");
  ASSERT_EQ(verify_directory_files(*lib.library(), id)->verified, 1);
  ASSERT_EQ(umount(point.c_str()), 0) << std::strerror(errno);

  auto counts = verify_directory_files(*lib.library(), id);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->drive_offline, 1);
  EXPECT_EQ(lib.count(id, "SELECT COUNT(*) FROM image_files WHERE file_status = 'drive_offline' "
                          "AND last_verified_at IS NOT NULL"),
            1);
  EXPECT_EQ(lib.count(id, "SELECT COUNT(*) FROM images"), 1);
  // Its mount point is still there, but the drive is not: clean forgets nothing.
  auto refused = clean_missing_files(*lib.library(), id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Directory path does not exist");
  EXPECT_EQ(lib.count(id, "SELECT COUNT(*) FROM image_files"), 1);
}

}  // namespace
}  // namespace varnica::services
