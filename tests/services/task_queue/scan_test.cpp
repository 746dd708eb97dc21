/*
 * Tests folder scans and the import completion that follows them, on real files in a temporary
 * tree and real databases. Some tests start the queue, enqueue a scan and wait for the
 * completion's event; others call the scan or the completion directly with no queue running.
 * Results are read back from the scan summary, the databases, the thumbnails folder, the recorded
 * events and the captured log. The parameterised tests repeat the same steps for both ways of
 * storing a folder's pictures.
 */
#include "services/task_queue/scan.hpp"

#include "platform/process.hpp"
#include "services/file_tracker.hpp"
#include "services/folder_store/import_rows.hpp"
#include "services/task_queue/image_import.hpp"
#include "services/task_queue/import_completion.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "services/task_queue/task_store.hpp"
#include "services/task_queue/worker.hpp"
#include "support/folder_storage_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace varnica::services::task_queue {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Needs ffmpeg installed. Two seconds at 10 frames per second give 20 frames, with a key frame at
// least every 5. Sizes should be even, since yuv420p keeps colour at half the width and height. A
// failed ASSERT leaves only this helper; the calling SetUp goes on.
void make_clip(const fs::path& file, const std::string& size) {
  auto made = platform::run_process("ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                                               "testsrc=size=" + size + ":rate=10:duration=2", "-g", "5",
                                               "-pix_fmt", "yuv420p", file.string()});
  ASSERT_TRUE(made && made->succeeded()) << (made ? made->stderr_bytes : made.error().message);
}

// The smallest GIF: one black pixel.
constexpr unsigned char kTinyGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00,
                                      0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                                      0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

// Only a whole folder name in lower case counts, at the root or further down: neither Dumpster nor
// dumpsters matches.
TEST(DirectoryWalk, FiltersDumpsterAndMultiDotNames) {
  EXPECT_TRUE(in_dumpster("/a/dumpster/b.png"));
  EXPECT_TRUE(in_dumpster("/dumpster/x/b.png"));
  EXPECT_FALSE(in_dumpster("/a/Dumpster/b.png"));
  EXPECT_FALSE(in_dumpster("/a/dumpsters/b.png"));
}

// One tree shared by the scan tests. A full scan must import nine files from it, or ten when the
// locked folder is readable. The rest must stay out: the two dumpster folders, cat.final.png,
// clip.mp4.JPG and notes.txt. frame.2.mp4 does get in, so a second dot alone does not rule a name
// out.
class DirectoryScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dumpster and dumpster are two folders here, so the tree needs a case-sensitive file system;
    // otherwise i.png and g.png would share one folder.
    for (const char* folder : {"sub/deeper", "sub/dumpster", "Dumpster", "dumpster", "locked"}) {
      fs::create_directories(tree / folder);
    }
    // Each picture has its own dimensions, so no two share their content and the link to a.png is
    // the only duplicate.
    test::write_photo_like_image(tree / "a.png", 64, 48);
    test::write_photo_like_image(tree / "b.jpg", 80, 60);
    test::write_file(tree / "c.gif", std::string(reinterpret_cast<const char*>(kTinyGif), sizeof kTinyGif));
    test::write_photo_like_image(tree / "d.webp", 50, 70);
    make_clip(tree / "clip.MP4", "160x120");
    make_clip(tree / "frame.2.mp4", "96x64");
    test::write_photo_like_image(tree / "sub" / "e.png", 33, 44);
    test::write_photo_like_image(tree / "sub" / "deeper" / "f.jpg", 120, 90);
    test::write_photo_like_image(tree / "Dumpster" / "i.png", 41, 41);
    test::write_photo_like_image(tree / "dumpster" / "g.png", 20, 20);
    test::write_photo_like_image(tree / "sub" / "dumpster" / "h.png", 21, 21);
    test::write_photo_like_image(tree / "cat.final.png", 22, 22);
    test::write_photo_like_image(tree / "clip.mp4.JPG", 23, 23);
    test::write_file(tree / "notes.txt", "not an image");
    fs::create_symlink(tree.path(), tree / "sub" / "loop");  // a loop back to the root
    fs::create_symlink(tree / "a.png", tree / "linked.png");  // same content, another path
    test::write_photo_like_image(tree / "locked" / "j.png", 30, 30);
    // Has to follow the writing of j.png, because an ordinary user cannot create a file in a
    // folder without permissions.
    fs::permissions(tree / "locked", fs::perms::none);
    // Root reads any folder; the locked one is then walked like the others.
    locked_readable = ::access((tree / "locked").c_str(), R_OK) == 0;
  }
  // An ordinary user cannot list or empty a folder without permissions, so they are given back
  // before the tree is removed.
  void TearDown() override { fs::permissions(tree / "locked", fs::perms::owner_all); }

  // Returns paths relative to the tree. fs::relative resolves symbolic links first, so a row for
  // linked.png would come out as a.png and merge with it in the set.
  std::set<std::string> recorded_paths(std::int64_t directory) {
    auto pool = f.primary->directory_dbs.create_directory_pool(directory);
    EXPECT_TRUE(pool);
    auto conn = (*pool)->get();
    auto st = (*conn)->prepare("SELECT original_path FROM image_files");
    std::set<std::string> out;
    while (*st->step()) out.insert(fs::relative(st->get_text(0), tree.path()).string());
    return out;
  }

  // Declared before the fixture and so destroyed after it: the queue is told to stop while the
  // tree still exists.
  test::TempDir tree;
  bool locked_readable = false;
  test::QueueFixture f;
};

TEST_F(DirectoryScanTest, FastScanThenCompletionIndexesTheWholeTree) {
  test::LogCapture log;
  test::ScopedEnv workers("VARNICA_TASK_QUEUE_WORKERS", "2");
  const auto context = f.context();
  f.run(start_task_queue(context));
  const auto directory = f.add_directory(tree.path().string());
  auto scan = enqueue_task(*f.primary, f.control->wake, kTaskScanDirectory,
                           {{"directory_id", directory}, {"directory_path", tree.path().string()}}, 300);
  ASSERT_TRUE(scan && *scan);
  // The test enqueues only the scan; the completion task comes from the scan itself. Waiting for
  // the completion's event therefore covers both steps, and the checks below can read their
  // results.
  const json completion = f.wait_for_event([](const json& e) {
    return e["type"] == "task_completed" && e["data"]["task_type"] == "complete_directory_imports";
  });

  std::set<std::string> expected = {"a.png",        "b.jpg",     "c.gif",        "d.webp",
                                    "clip.MP4",     "frame.2.mp4", "sub/e.png",  "sub/deeper/f.jpg",
                                    "Dumpster/i.png"};
  // With locked/j.png there are ten images, four of them PNGs; without it nine, three of them PNGs
  // (a, sub/e and Dumpster/i).
  if (locked_readable) expected.insert("locked/j.png");
  EXPECT_EQ(recorded_paths(directory), expected);
  // Counts imported images, not files found: with nine images the scan reports 10 found, 9
  // imported and 1 duplicate.
  const std::size_t images = expected.size();
  // The link to a.png is found too; the importer knows its content already.
  EXPECT_TRUE(log.contains(fmt::format("[TaskQueue] Scan complete (fast): {} found, {} imported, 1 duplicates, 0 errors",
                                       images + 1, images)));
  // One metadata extraction per new PNG, none for the other files or the duplicate.
  EXPECT_EQ(f.count_tasks("task_type = 'extract_metadata' AND priority = 100"), locked_readable ? 4 : 3);

  // Every image got its thumbnail, its perceptual hash and, for videos, size and duration.
  auto pool = f.primary->directory_dbs.create_directory_pool(directory);
  auto conn = *(*pool)->get();
  auto st = conn->prepare("SELECT file_hash, perceptual_hash, width, height, duration, filename FROM images");
  std::size_t rows = 0;
  while (*st->step()) {
    ++rows;
    SCOPED_TRACE(st->get_text(5));
    // The thumbnail is named after the file hash, of which at most the first 16 characters are
    // used.
    EXPECT_TRUE(fs::exists(f.primary->thumbnails_dir() / (st->get_text(0).substr(0, 16) + ".webp")));
    EXPECT_FALSE(st->is_null(1));
    EXPECT_FALSE(st->is_null(2));
    // Both spellings are checked because clip.MP4 keeps its capitals. The clips last two seconds,
    // so the bound of 0.5 leaves room for how the duration is measured.
    if (st->get_text(5).find(".mp4") != std::string::npos || st->get_text(5).find(".MP4") != std::string::npos) {
      EXPECT_GT(st->get_double(4), 0.5);
    }
  }
  EXPECT_EQ(rows, images);

  // Progress: the thumbnail pass every 5th item and its last, the hashing pass every 10th.
  std::vector<std::uint64_t> thumbs, hashing;
  // Any phase other than thumbnails lands in the hashing list, so an unexpected phase would break
  // the comparison there.
  for (const auto& e : f.events_of("task_progress")) {
    EXPECT_EQ(e["data"]["library_id"], f.primary->uuid);
    EXPECT_EQ(e["data"]["directory_id"], directory);
    (e["data"]["phase"] == "thumbnails" ? thumbs : hashing).push_back(e["data"]["processed"]);
  }
  // The thumbnail events are compared without regard to arrival order. The hashing list is not
  // sorted, so its events must arrive in rising order.
  std::sort(thumbs.begin(), thumbs.end());
  // Nine images give 0, 5, 9: the last item is not a multiple of 5 and is added at the end. Ten
  // give 0, 5, 10, with the last item already covered.
  std::vector<std::uint64_t> expected_thumbs = {0, 5};
  if (images >= 10) expected_thumbs.push_back(10);
  if (images % 5 != 0) expected_thumbs.push_back(images);
  EXPECT_EQ(thumbs, expected_thumbs);
  // Nine images give 0, 9 and ten give 0, 10; the remainder check keeps the final 10 from being
  // expected twice.
  std::vector<std::uint64_t> expected_hashing = {0};
  if (images >= 10) expected_hashing.push_back(10);
  if (images % 10 != 0) expected_hashing.push_back(images);
  EXPECT_EQ(hashing, expected_hashing);
  // One event of each kind per image: the duplicate link raises neither.
  EXPECT_EQ(f.events_of("image_updated").size(), images);
  EXPECT_EQ(f.events_of("image_added").size(), images);

  auto main = f.main_connection();
  EXPECT_EQ(*main->query_value<std::int64_t>("SELECT image_count FROM watch_directories WHERE id = ?1", directory),
            static_cast<std::int64_t>(images));
  // The dereference takes off the query's result and leaves an optional, so this checks that the
  // column is no longer NULL.
  EXPECT_TRUE(*main->query_value<std::string>("SELECT last_scanned_at FROM watch_directories WHERE id = ?1", directory));
  EXPECT_TRUE(log.contains(fmt::format("[TaskQueue] Complete imports for directory #{}: {} thumbnails, {} perceptual "
                                       "hashes, 2 video probes",
                                       directory, images, images)));

  // A second scan finds everything known already; the completion then has nothing to do.
  auto again = enqueue_task(*f.primary, f.control->wake, kTaskScanDirectory,
                            {{"directory_id", directory}, {"directory_path", tree.path().string()}}, 300);
  ASSERT_TRUE(again && *again);
  // Matches on the task id, because the first scan's completed event is still among the recorded
  // ones and a match on the task type would return at once with that one.
  f.wait_for_event([&](const json& e) { return e["type"] == "task_completed" && e["data"]["task_id"] == **again; });
  // Files already known count as duplicates, so with nine images all 10 files found are
  // duplicates.
  EXPECT_TRUE(log.contains(fmt::format("[TaskQueue] Scan complete (fast): {} found, 0 imported, {} duplicates, 0 errors",
                                       images + 1, images + 1)));
  (void)completion;
}

TEST_F(DirectoryScanTest, NonRecursiveScanKeepsToTheFolder) {
  const auto directory = f.add_directory(tree.path().string());
  // Called directly with no workers started, so only the scan itself runs and nothing completes
  // the imports.
  auto summary = run_directory_scan(*f.context(), *f.primary, directory, tree.path().string(),
                                    ScanOptions{.recursive = false, .clean_deleted = false,
                                                .fast_import = true, .token = {}});
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->found, 7u);  // a, b, c, d, clip, frame.2, linked
  EXPECT_EQ(recorded_paths(directory).count("sub/e.png"), 0u);
}

TEST_F(DirectoryScanTest, ACancelledScanImportsNothingMoreAndLeavesTheCountsAlone) {
  const auto directory = f.add_directory(tree.path().string());
  ScanOptions options;
  // Cancelled before the scan begins, so not even the first file may be counted.
  options.token.cancel();
  auto summary = run_directory_scan(*f.context(), *f.primary, directory, tree.path().string(), options);
  // Cancellation is not an error: the scan returns a summary, here with nothing found.
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->found, 0u);
  EXPECT_EQ(recorded_paths(directory), std::set<std::string>{});
  auto scanned = f.main_connection()->query_value<std::string>(
      "SELECT last_scanned_at FROM watch_directories WHERE id = ?1", directory);
  ASSERT_TRUE(scanned);
  EXPECT_FALSE(*scanned) << "a cut scan recorded itself as done";
}

// A rescan leaves alone only what it recorded with the same size and modification time;
// every other file goes the importer's way.
TEST(DirectoryRescan, SkipsOnlyFilesRecordedWithTheirSizeAndTime) {
  test::TempDir tree;
  // The hex escape ends at the dot, so the name holds the single byte E9, which is not valid UTF-8
  // before a dot. The rescan must still recognise the path it recorded.
  const std::string odd_name = "caf\xe9.png";  // Latin-1, not UTF-8
  int width = 40;
  // The widths run from 40 to 44 in list order, which gives each file its own content;
  // rewritten.png starts as 41 by 30.
  for (const std::string name : {"same.png", "rewritten.png", "offline.jpg", "touched.png", odd_name.c_str()}) {
    test::write_photo_like_image(tree / name, width++, 30);
  }
  test::QueueFixture f;
  const auto context = f.context();
  const auto directory = f.add_directory(tree.path().string());
  // Uses EXPECT and an empty summary on failure, since a fatal ASSERT cannot be used in a lambda
  // that returns a value.
  const auto scan = [&] {
    auto summary = run_directory_scan(*context, *f.primary, directory, tree.path().string(), ScanOptions{});
    EXPECT_TRUE(summary) << summary.error().text();
    return summary ? *summary : ScanSummary{};
  };
  const ScanSummary first = scan();
  EXPECT_EQ(first.imported, 5u);
  EXPECT_EQ(first.unchanged, 0u);

  test::write_photo_like_image(tree / "rewritten.png", 41, 31);  // another size of file
  const auto touched = tree / "touched.png";
  // Content and size stay the same and only the time moves, so the file must go to the importer
  // again and come back as a duplicate.
  fs::last_write_time(touched, fs::last_write_time(touched) - std::chrono::hours(1));
  test::write_photo_like_image(tree / "new.png", 50, 32);
  auto pool = f.primary->directory_dbs.create_directory_pool(directory);
  ASSERT_TRUE(pool);
  auto conn = *(*pool)->get();
  ASSERT_TRUE(conn->execute("UPDATE image_files SET file_exists = 0, file_status = 'drive_offline' "
                            "WHERE original_path = ?1",
                            (tree / "offline.jpg").string()));
  // As if a kill had come before the first scan queued its metadata tasks.
  ASSERT_TRUE(f.main_connection()->execute("DELETE FROM task_queue WHERE task_type = 'extract_metadata'"));

  // Unchanged files are counted among the duplicates as well: 2 imported and 4 duplicates make up
  // the 6 found, and 2 of those 4 are unchanged. Five of the six files are PNGs, which is why five
  // metadata tasks are expected below.
  const ScanSummary second = scan();
  EXPECT_EQ(second.found, 6u);
  EXPECT_EQ(second.imported, 2u);    // new.png, and rewritten.png with its new content
  EXPECT_EQ(second.duplicates, 4u);  // same, offline (found again), touched, the odd name
  EXPECT_EQ(second.unchanged, 2u);   // same.png and the odd name
  EXPECT_EQ(second.errors, 0u);
  // The offline file has its old size and time but was marked as missing, so it is not skipped as
  // unchanged; going through the importer is what makes its row available again.
  EXPECT_EQ(*conn->query_value<std::string>("SELECT file_status FROM image_files WHERE original_path = ?1",
                                            (tree / "offline.jpg").string()),
            "available");
  // Every PNG still waits for its completion, the unchanged ones too: each is queued again.
  EXPECT_EQ(f.count_tasks("task_type = 'extract_metadata'"), 5);

  const ScanSummary third = scan();
  EXPECT_EQ(third.found, 6u);
  EXPECT_EQ(third.unchanged, 6u);  // the touched file's new time was recorded
  EXPECT_EQ(third.imported + third.errors, 0u);
}

// A scan, its clean-up and the completion after it work on the store that keeps the folder's
// pictures: one folder scanned once, then kept in its own database or moved into the main one.
class ScanInStore : public ::testing::TestWithParam<db::FolderStorage> {
 protected:
  // The first scan runs before the folder is placed in the storage under test, so each test starts
  // from rows that were already there. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    test::write_photo_like_image(tree / "gone.png", 40, 30);
    test::write_photo_like_image(tree / "changed.png", 41, 30);
    directory = f.add_directory(tree.path().string());
    const ScanSummary first = scan();
    ASSERT_EQ(first.imported, 2u);
    test::place_folders(*f.primary, GetParam());
  }
  // Nothing in the test may have brought back a database of the folder's own once its pictures
  // live in the main one.
  void TearDown() override {
    if (GetParam() == db::FolderStorage::MainDatabase) {
      EXPECT_FALSE(test::has_own_database(*f.primary, directory));
    }
  }

  ScanSummary scan() {
    auto summary = run_directory_scan(*context, *f.primary, directory, tree.path().string(),
                                      ScanOptions{.recursive = true, .clean_deleted = true,
                                                  .fast_import = true, .token = {}});
    EXPECT_TRUE(summary) << summary.error().text();
    return summary ? *summary : ScanSummary{};
  }
  folder_store::FolderStore store() {
    auto opened = folder_store::FolderStore::open(*f.primary, directory);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(*opened);
  }

  // Hands in the real clean-up, not a stub, so rows of vanished files are really removed in these
  // tests.
  static FileServices files() {
    FileServices files;
    files.clean_missing_files = [](db::Library& library,
                                   std::int64_t id) -> AppResult<std::uint64_t> {
      return static_cast<std::uint64_t>(VARNICA_TRY(services::clean_missing_files(library, id)));
    };
    return files;
  }

  test::TempDir tree;
  test::QueueFixture f;
  // Must stay below the fixture: members are initialised in declaration order and this one calls
  // into it.
  std::shared_ptr<TaskContext> context = f.context(files());
  std::int64_t directory = 0;
};

// The storage name becomes the suffix of the test name, so it has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(BothStores, ScanInStore, ::testing::ValuesIn(test::kBothStorages),
                         [](const auto& info) {
                           return std::string(test::storage_name(info.param));
                         });

TEST_P(ScanInStore, ScanCleanAndCompletionKeepToTheFoldersStore) {
  fs::remove(tree / "gone.png");
  // The new width changes the file's content, so the rescan imports it again: together with
  // new.png that makes the 2 imported.
  test::write_photo_like_image(tree / "changed.png", 52, 30);  // new content, another size
  test::write_photo_like_image(tree / "new.png", 43, 30);
  const ScanSummary second = scan();
  EXPECT_EQ(second.found, 2u);
  EXPECT_EQ(second.imported, 2u);
  EXPECT_EQ(second.errors, 0u);

  auto s = store();
  const auto recorded = folder_store::recorded_paths(s);
  ASSERT_TRUE(recorded);
  std::set<std::string> names;
  for (const auto& [path, row] : *recorded) names.insert(fs::path(path).filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"changed.png", "new.png"}));
  // The pictures of the vanished and the rewritten file went with their last file rows.
  EXPECT_EQ(s.image_ids()->size(), 2u);
  // Counts the whole table, so a picture row left behind without showing up in the store's own
  // list would be noticed too.
  EXPECT_EQ(*s.conn().query_value<std::int64_t>("SELECT COUNT(*) FROM images"), 2);
  EXPECT_EQ(*f.main_connection()->query_value<std::int64_t>(
                "SELECT image_count FROM watch_directories WHERE id = ?1", directory),
            2);

  ASSERT_TRUE(run_import_completion(*context, *f.primary, directory, CancellationToken{}));
  auto st = *s.conn().prepare("SELECT file_hash, perceptual_hash FROM images");
  while (*st.step()) {
    EXPECT_TRUE(fs::exists(f.primary->thumbnails_dir() / (st.get_text(0) + ".webp")));
    EXPECT_FALSE(st.is_null(1));
  }
  // Lets go of the statement before the same connection updates the table and the rescan runs.
  st = {};

  // The scan's recount takes in the pictures examined for ages.
  ASSERT_TRUE(s.conn().exec("UPDATE images SET age_detection_data = '{}' WHERE id = " +
                            std::to_string(s.image_ids()->front())));
  // Nothing is imported this time, yet the count must be brought up to date: one of the two
  // pictures now has age data, which gives 1.
  const ScanSummary third = scan();
  EXPECT_EQ(third.unchanged, 2u);
  EXPECT_EQ(third.imported + third.errors, 0u);
  EXPECT_EQ(*f.main_connection()->query_value<std::int64_t>(
                "SELECT age_detected_count FROM watch_directories WHERE id = ?1", directory),
            1);
}

TEST_P(ScanInStore, CompletingOneImportStoresTheWholeFileHashInTheStore) {
  const fs::path file = tree / "changed.png";
  auto s = store();
  const auto known = folder_store::known_path(s, file.string());
  ASSERT_TRUE(known && *known);
  // The id also serves below to make one that does not exist, by adding 100 in a folder of two
  // pictures.
  const std::int64_t image = (*known)->image_id;
  ASSERT_TRUE(complete_image_import(file.string(), *f.primary, image, directory));
  // Hashed here independently, so the test shows that both the stored hash and the thumbnail's
  // name come from the complete file.
  const std::string whole = *importer::hash_whole_file(file);
  EXPECT_EQ(*s.file_hash(image), whole);
  EXPECT_TRUE(fs::exists(f.primary->thumbnails_dir() / (whole + ".webp")));
  // A picture the folder does not hold is left alone.
  ASSERT_TRUE(complete_image_import(file.string(), *f.primary, image + 100, directory));
}

// The fast import takes broken.png in although it is no picture, so two images wait for
// thumbnails. Only good.png can be decoded, and the summary must say 1 and not 2.
TEST(ImportCompletion, SummaryCountsOnlyThumbnailsWritten) {
  test::TempDir tree;
  test::write_photo_like_image(tree / "good.png", 40, 30);
  test::write_file(tree / "broken.png", "not a picture at all");
  test::QueueFixture f;
  test::LogCapture log;
  f.run(start_task_queue(f.context()));
  const auto directory = f.add_directory(tree.path().string());
  auto scan = enqueue_task(*f.primary, f.control->wake, kTaskScanDirectory,
                           {{"directory_id", directory}, {"directory_path", tree.path().string()}}, 300);
  ASSERT_TRUE(scan && *scan);
  f.wait_for_event([](const json& e) {
    return e["type"] == "task_completed" && e["data"]["task_type"] == "complete_directory_imports";
  });
  EXPECT_TRUE(log.contains(fmt::format("[TaskQueue] Directory #{}: 2 images need thumbnails", directory)));
  EXPECT_TRUE(log.contains(fmt::format("[TaskQueue] Complete imports for directory #{}: 1 thumbnails,", directory)));
}

}  // namespace
}  // namespace varnica::services::task_queue
