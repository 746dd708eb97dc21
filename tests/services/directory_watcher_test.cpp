/*
 * Runs the directory watcher on real temporary folders and databases, with its task queue and
 * asset scope replaced by an outbox in memory. The watcher works on the runtime's threads, so a
 * test changes the disk or the database and then polls for rows, events, tasks or log lines.
 * Imports go through the real importer, except in the retry test, which scripts the failures and
 * feeds events in by hand. Libraries, folders and rows have to exist before the watcher starts,
 * since its start-up job reads them.
 */
#include "services/directory_watcher/watcher.hpp"

#include "core/runtime.hpp"
#include "services/directory_watcher/import_gate.hpp"
#include "services/directory_watcher/watch_events.hpp"
#include "services/events.hpp"
#include "services/folder_store/import_rows.hpp"
#include "services/folder_store/maintenance_rows.hpp"
#include "services/importer/import.hpp"
#include "services/library_fixture.hpp"
#include "support/eventually.hpp"
#include "support/folder_storage_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace varnica::services::directory_watcher {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// What the watcher sent to the task queue, the event bus and the asset scope.
struct Outbox {
  struct Task {
    std::string type;
    nlohmann::json payload;
    int priority;
  };
  // Guards the tasks, assets and events, because the service callbacks may append while the test
  // thread counts.
  std::mutex mu;
  std::vector<Task> tasks;
  std::vector<std::string> assets;
  std::shared_ptr<EventChannels> channels = std::make_shared<EventChannels>();
  // Subscribes as the outbox is built, before a watcher can start, so start-up events are caught
  // too. It has to stay below channels, which its initializer uses.
  Subscription library_events = channels->library.subscribe();
  std::vector<nlohmann::json> events;  // the envelopes read so far

  std::size_t count_tasks(const std::string& type) {
    std::lock_guard lock(mu);
    return std::count_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.type == type; });
  }
  std::size_t count_events(const std::string& type) {
    std::lock_guard lock(mu);
    using Kind = Subscription::Received::Kind;
    // Moves what is waiting into events first and then counts over the whole history, so repeated
    // polls add up instead of losing what an earlier poll took. A Lagged result is passed over and
    // reading goes on; other kinds end the loop.
    for (auto r = library_events.try_receive(); r.kind == Kind::Message || r.kind == Kind::Lagged;
         r = library_events.try_receive()) {
      if (r.kind == Kind::Message) events.push_back(nlohmann::json::parse(*r.text));
    }
    return std::count_if(events.begin(), events.end(),
                         [&](const auto& e) { return e["type"] == type; });
  }
  // Gives a copy of the first task of the type, since a reference could dangle once another
  // callback grows the vector. Callers wait for a count of at least one before they dereference
  // the result.
  std::optional<Task> task(const std::string& type) {
    std::lock_guard lock(mu);
    for (const Task& t : tasks)
      if (t.type == type) return t;
    return std::nullopt;
  }
};

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() { png_ = test::read_file(png_source()); }

  static fs::path png_source() {
    // Both statics are made once and shared by the tests of this process. The directory has to be
    // a static as well, or the seed image would vanish when the first call returns.
    static test::TempDir dir;
    static fs::path file = [] {
      fs::path p = dir / "seed.png";
      test::write_solid_image(p, 8, 6, {200, 10, 10});
      return p;
    }();
    return file;
  }

  // A PNG whose content (and so whose hash) differs by `n`.
  void write_png(const fs::path& file, int n = 0) {
    // A tEXt chunk is a keyword, a zero byte and the text. The zero is pushed on its own because a
    // string built from a literal would stop at it. The picture itself stays the same; only the
    // file's bytes change.
    std::string text = "n";
    text.push_back('\0');
    text += std::to_string(n);
    test::write_file(file, test::with_png_chunks(png_, {test::png_chunk("tEXt", text)}));
  }

  WatcherServices services() {
    WatcherServices s;
    s.executor = runtime.executor();
    s.blocking = &runtime.blocking();
    s.all_libraries = [this] { return libraries; };
    // Publishes on the channel that the outbox reads, which is how tests see image events. Only
    // the Imported status gives true; other successful outcomes give false, and errors are passed
    // on.
    s.import_file = [this](const LibraryPtr& lib, const std::string& path,
                           std::int64_t id) -> AppResult<bool> {
      auto outcome = importer::import_file(outbox.channels->library, *lib, path, id, true);
      if (!outcome) return outcome.error();
      return outcome->status == importer::ImportStatus::Imported;
    };
    s.enqueue_task = [this](std::string_view type, const nlohmann::json& payload,
                            int priority) -> AppResult<std::optional<std::int64_t>> {
      std::lock_guard lock(outbox.mu);
      outbox.tasks.push_back({std::string(type), payload, priority});
      // The size after the push serves as the task's id, so ids run 1, 2, 3.
      return std::optional<std::int64_t>(outbox.tasks.size());
    };
    s.events = outbox.channels;
    s.allow_asset_directory = [this](const std::string& path) {
      std::lock_guard lock(outbox.mu);
      outbox.assets.push_back(path);
    };
    // No wait is longer than 50ms, so results show up within a few polls.
    s.timings = {10ms, 5ms, 20ms, 5ms, 50ms};
    return s;
  }

  // Starts the watcher and waits until its start-up job has created `watches` watches.
  std::shared_ptr<DirectoryWatcher> start(std::size_t watches = 1) {
    auto w = start_directory_watcher(services());
    // This is EXPECT because ASSERT returns without a value and cannot stand in a function that
    // returns one. After a timeout the caller still gets the watcher, and the test is marked as
    // failed.
    EXPECT_TRUE(eventually([&] { return w->watched_keys().size() == watches; }));
    return w;
  }

  // The parameter hides the fixture's own lib, so the same helper also counts in a second library.
  std::int64_t count(test::TestLibrary& lib, std::int64_t dir, const std::string& sql) {
    return lib.count(dir, sql);
  }

  test::LogCapture logs;
  Outbox outbox;
  test::TestLibrary lib;
  // The all_libraries callback copies this without a lock, so tests add libraries before they
  // start the watcher. It must stay below lib, which its initializer uses.
  std::vector<LibraryPtr> libraries{lib.library()};
  std::string png_;
  // Last, so that it goes first: no job outlives the folders and the outbox.
  Runtime runtime{RuntimeOptions{2, 8}};
};

TEST_F(WatcherTest, StartupWatchesReconcilesAndFillsCounts) {
  test::TempDir a, b;
  // Three folders, of which one may be watched: the second is disabled and the third does not
  // exist on disk.
  auto one = lib.add_directory(a.path().string());
  lib.add_directory(b.path().string(), false, /*enabled=*/false);
  auto gone = lib.add_directory((a / "missing").string());
  // Counts still zero while the database holds 3 images, 2 tagged, 1 favourite.
  for (int i = 0; i < 3; ++i)
    lib.add_image(one, (a / ("x" + std::to_string(i))).string(), "h" + std::to_string(i));
  // Image 1 has two tags, so these three tag rows must count as two tagged images. The ids 1 to 3
  // are those of the three images just added to the new database.
  lib.directory(one)->exec(
      "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 1), (1, 2), (2, 1);"
      "UPDATE images SET is_favorite = 1 WHERE id = 3;"
      "UPDATE images SET age_detection_data = '{}' WHERE id IN (1, 2);");
  // Counted before there was an age count: its other counts stay, its ages are counted.
  lib.add_image(gone, (a / "missing/y").string(), "hy");
  lib.directory(gone)->exec("UPDATE images SET age_detection_data = '{}'");
  // The folder really holds one image, so a stored 7 that survives shows that the count was not
  // taken again.
  lib.main()->exec("UPDATE watch_directories SET image_count = 7 WHERE id = " +
                   std::to_string(gone));

  auto w = start();
  // One scan for three folders: neither the disabled folder nor the missing one may be queued.
  ASSERT_TRUE(eventually([&] { return outbox.count_tasks("scan_directory") == 1; }));
  auto scan = *outbox.task("scan_directory");
  EXPECT_EQ(scan.priority, 300);
  EXPECT_EQ(scan.payload, (nlohmann::json{{"clean_deleted", true},
                                          {"directory_id", one},
                                          {"directory_path", a.path().string()},
                                          {"fast_import", true},
                                          {"library_id", lib.library()->uuid},
                                          {"recursive", true}}));
  EXPECT_EQ(w->watched_keys(), (std::vector<WatchKey>{{lib.library()->uuid, one}}));
  EXPECT_TRUE(logs.contains("[Watcher] Failed to watch directory " + std::to_string(gone)));
  EXPECT_TRUE(logs.contains("Directory does not exist: " + (a / "missing").string()));
  EXPECT_TRUE(eventually([&] {
    auto m = lib.main();
    // Packs four counts into one number, so a single poll checks them together: 3 images, 2
    // tagged, 1 favourite and 2 with ages give 3000 + 200 + 10 + 2 = 3212.
    return m->query_value<std::int64_t>(
                "SELECT image_count * 1000 + tagged_count * 100 + favorited_count * 10 + "
                "age_detected_count FROM watch_directories WHERE id = ?1",
                one)
               ->value_or(0) == 3212;
  }));
  // 71 is the stored 7 times 10 plus the 1 age that was counted now; a full recount would give 11.
  EXPECT_TRUE(eventually([&] {
    return lib.main()
               ->query_value<std::int64_t>(
                   "SELECT image_count * 10 + age_detected_count FROM watch_directories "
                   "WHERE id = ?1",
                   gone)
               ->value_or(0) == 71;
  }));
}

TEST_F(WatcherTest, FilesFollowTheDiskAndRenamesKeepTheImage) {
  test::TempDir folder;
  auto dir = lib.add_directory(folder.path().string());
  fs::create_directory(folder / "sub");
  auto w = start();

  write_png(folder / "a.png", 1);
  ASSERT_TRUE(eventually([&] { return count(lib, dir, "SELECT COUNT(*) FROM image_files") == 1; }));
  EXPECT_TRUE(eventually([&] { return outbox.count_tasks("complete_directory_imports") >= 1; }));
  EXPECT_EQ(outbox.task("complete_directory_imports")->payload,
            (nlohmann::json{{"directory_id", dir}, {"library_id", lib.library()->uuid}}));
  EXPECT_GE(outbox.count_events("image_added"), 1u);
  EXPECT_TRUE(logs.contains("[Watcher] Imported: a.png"));
  auto id = count(lib, dir, "SELECT id FROM images");
  // Marks the row with values that an import would not set, so that a rename handled as a delete
  // and a new import would show.
  lib.directory(dir)->execute("UPDATE images SET rating = 'r', is_favorite = 1 WHERE id = ?1", id);

  // A rename inside the folder moves the row; the image, its rating and id stay.
  fs::rename(folder / "a.png", folder / "sub/b.PNG");
  ASSERT_TRUE(eventually([&] { return outbox.count_events("image_updated") == 1; }));
  // The path keeps the case found on disk, while the extension is stored in lower case.
  EXPECT_EQ(*lib.directory(dir)->query_value<std::string>(
                "SELECT original_path || '|' || file_extension FROM image_files"),
            (folder / "sub/b.PNG").string() + "|png");
  EXPECT_EQ(*lib.directory(dir)->query_value<std::string>(
                "SELECT id || '|' || rating || '|' || is_favorite || '|' || original_filename FROM "
                "images"),
            std::to_string(id) + "|r|1|b.PNG");

  // Media pruned into "dumpster" are not imported again; "Dumpster" is another name.
  fs::create_directories(folder / "dumpster");
  // These are two folders only on a file system that tells case apart, which this part of the test
  // needs.
  fs::create_directories(folder / "Dumpster");
  write_png(folder / "dumpster/c.png", 2);
  write_png(folder / "Dumpster/d.png", 3);
  // The two rows are b.PNG and d.png. Since c.png was written before d.png, waiting for d.png
  // gives a wrong import of c.png time to show.
  ASSERT_TRUE(eventually([&] { return count(lib, dir, "SELECT COUNT(*) FROM image_files") == 2; }));
  // GLOB tells case apart in SQLite, where LIKE would also match "Dumpster".
  EXPECT_EQ(
      count(lib, dir, "SELECT COUNT(*) FROM image_files WHERE original_path GLOB '*/dumpster/*'"),
      0);

  // A new subfolder is watched, and files already in it are found.
  fs::create_directories(folder / "new/deeper");
  // The file may land before its folder has a watch, so it may bring no event of its own and has
  // to be found by looking into the new folder.
  write_png(folder / "new/deeper/e.png", 4);
  ASSERT_TRUE(eventually([&] {
    return count(lib, dir, "SELECT COUNT(*) FROM image_files WHERE original_path GLOB '*/e.png'") ==
           1;
  }));

  // A renamed folder takes its files' rows along.
  auto e_id =
      count(lib, dir, "SELECT image_id FROM image_files WHERE original_path GLOB '*/e.png'");
  fs::rename(folder / "new", folder / "renamed");
  const std::string moved = (folder / "renamed/deeper/e.png").string();
  // Asks for the new path and the old image id together, so the row must still point at the
  // picture it had before the folder was renamed.
  ASSERT_TRUE(eventually([&] {
    return count(lib, dir,
                 "SELECT COUNT(*) FROM image_files WHERE original_path = '" + moved +
                     "' AND image_id = " + std::to_string(e_id)) == 1;
  }));
  // The image's source folder has to follow too, not only the path in the file row.
  EXPECT_EQ(*lib.directory(dir)->query_value<std::string>(
                "SELECT import_source FROM images WHERE id = ?1", e_id),
            (folder / "renamed/deeper").string());

  // A new version saved through a temporary name and renamed over the file is imported as
  // new content; the old image had no other file and goes.
  write_png(folder / "renamed/deeper/e.png.part", 5);
  fs::rename(folder / "renamed/deeper/e.png.part", moved);
  // The path is the same as before, so only a different image id shows that the row now stands for
  // the new content.
  ASSERT_TRUE(eventually([&] {
    return count(lib, dir,
                 "SELECT COUNT(*) FROM image_files WHERE original_path = '" + moved +
                     "' AND image_id != " + std::to_string(e_id)) == 1;
  }));
  // Checked without polling: the old image must already be gone when the file row shows the new
  // one.
  EXPECT_EQ(count(lib, dir, "SELECT COUNT(*) FROM images WHERE id = " + std::to_string(e_id)), 0);

  // Removing a file forgets it.
  fs::remove(folder / "sub/b.PNG");
  ASSERT_TRUE(eventually([&] {
    return count(lib, dir, "SELECT COUNT(*) FROM images WHERE id = " + std::to_string(id)) == 0;
  }));
}

// The watcher's jobs on a folder kept in either store: one picture imported before, then the
// folder left in its own database or moved into the main one, and the watcher started.
class WatcherInStore : public WatcherTest, public ::testing::WithParamInterface<db::FolderStorage> {
 protected:
  void SetUp() override {
    dir = lib.add_directory(folder.path().string());
    fs::create_directory(folder / "sub");
    // The number 100 keeps this content apart from a.png, written later with 1, so the two files
    // get a picture each.
    write_png(folder / "earlier.png", 100);
    ASSERT_TRUE(importer::import_file(outbox.channels->library, *lib.library(),
                                      (folder / "earlier.png").string(), dir, true));
    // Comes after the import, so that the folder already holds a picture when it is moved or left
    // in place.
    test::place_folders(*lib.library(), GetParam());
    // As for a folder whose counts were never filled in.
    lib.main()->exec("UPDATE watch_directories SET image_count = 0 WHERE id = " +
                     std::to_string(dir));
  }
  // Runs after each test of the suite and checks that the watcher's work did not create a separate
  // database for a folder kept in the main one.
  void TearDown() override {
    if (GetParam() == db::FolderStorage::MainDatabase) {
      EXPECT_FALSE(test::has_own_database(*lib.library(), dir));
    }
  }

  folder_store::FolderStore store() {
    auto opened = folder_store::FolderStore::open(*lib.library(), dir);
    EXPECT_TRUE(opened) << opened.error().text();
    return std::move(*opened);
  }
  // The picture of the folder's file row of `name`, if it records one.
  std::optional<std::int64_t> picture_of(const std::string& name) {
    auto s = store();
    // The lookup gives a result around an optional. A failed lookup is reported, and then gives
    // nullopt just as a path without a row does.
    auto known = folder_store::known_path(s, (folder / name).string());
    EXPECT_TRUE(known);
    return known && *known ? std::optional((*known)->image_id) : std::nullopt;
  }
  std::size_t file_rows() {
    auto s = store();
    return folder_store::folder_file_rows(s, folder_store::FileRows::All)->size();
  }

  test::TempDir folder;
  std::int64_t dir = 0;
};

// Runs each TEST_P of the suite once for each storage. The names given here become part of the
// test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothStores, WatcherInStore, ::testing::ValuesIn(test::kBothStorages),
                         [](const auto& info) {
                           return std::string(test::storage_name(info.param));
                         });

TEST_P(WatcherInStore, StartupAndFileEventsWorkOnTheFoldersStore) {
  auto w = start();
  // Start-up: the folder is reconciled by a scan, and its counts come from its store.
  EXPECT_TRUE(eventually([&] { return outbox.count_tasks("scan_directory") == 1; }));
  EXPECT_TRUE(eventually([&] {
    auto main = lib.main();
    // SetUp imported one picture and then set the count to 0, so a 1 here was filled in by the
    // start-up job.
    return main->query_value<std::int64_t>(
                   "SELECT image_count FROM watch_directories WHERE id = ?1", dir)
               ->value_or(0) == 1;
  }));

  write_png(folder / "a.png", 1);
  ASSERT_TRUE(eventually([&] { return picture_of("a.png").has_value(); }));
  EXPECT_TRUE(eventually([&] { return outbox.count_tasks("complete_directory_imports") == 1; }));
  const std::int64_t id = *picture_of("a.png");
  EXPECT_TRUE(picture_of("earlier.png").has_value());

  // A rename moves the row; the picture keeps its id and takes the new name.
  fs::rename(folder / "a.png", folder / "sub/b.PNG");
  ASSERT_TRUE(eventually([&] { return outbox.count_events("image_updated") == 1; }));
  EXPECT_EQ(picture_of("sub/b.PNG"), id);
  // The old path must be unknown now; otherwise the row was copied instead of moved.
  EXPECT_EQ(picture_of("a.png"), std::nullopt);
  // The temporary store lives until the end of the whole expression, long enough for the query on
  // its connection.
  EXPECT_EQ(*store().conn().query_value<std::string>(
                "SELECT original_filename FROM images WHERE id = ?1", id),
            "b.PNG");

  // A removed file is forgotten with its picture; the earlier picture stays.
  fs::remove(folder / "sub/b.PNG");
  // Two files were recorded, so one row left means that only the removed file was forgotten.
  ASSERT_TRUE(eventually([&] { return file_rows() == 1; }));
  EXPECT_FALSE(*store().holds_image(id));
  EXPECT_TRUE(picture_of("earlier.png").has_value());
}

TEST_F(WatcherTest, LibrariesWithTheSameDirectoryIdKeepBothWatches) {
  test::TestLibrary other("Other");
  libraries.push_back(other.library());
  test::TempDir fa, fb;
  // The test proves nothing unless both libraries hand out the same id, so it stops here if they
  // do not.
  ASSERT_EQ(lib.add_directory(fa.path().string()), 1);
  ASSERT_EQ(other.add_directory(fb.path().string()), 1);
  // Watches are keyed by library uuid and directory id. Keyed by id alone, the second would
  // replace the first, and the wait for two would time out.
  auto w = start(2);

  write_png(fa / "a.png", 1);
  write_png(fb / "b.png", 2);
  EXPECT_TRUE(eventually([&] { return count(lib, 1, "SELECT COUNT(*) FROM images") == 1; }));
  EXPECT_TRUE(eventually([&] { return count(other, 1, "SELECT COUNT(*) FROM images") == 1; }));

  // Takes effect before it returns, so the keys are compared at once. Only the other library's
  // watch may go, although the id is the same.
  unwatch_directory(*w, *other.library(), 1);
  EXPECT_EQ(w->watched_keys(), (std::vector<WatchKey>{{lib.library()->uuid, 1}}));
}

// Two libraries whose folder and picture ids repeat, one migrated into its main database and
// one not: each watch imports into its own library's store.
TEST_F(WatcherTest, AMigratedLibraryAndAnotherWithTheSameIdsEachKeepTheirStore) {
  test::TestLibrary other("Other");
  libraries.push_back(other.library());
  test::TempDir fa, fb;
  ASSERT_EQ(lib.add_directory(fa.path().string()), 1);
  ASSERT_EQ(other.add_directory(fb.path().string()), 1);
  for (auto* l : {&lib, &other}) {
    const fs::path file = (l == &lib ? fa : fb) / "earlier.png";
    write_png(file, l == &lib ? 10 : 20);
    ASSERT_TRUE(importer::import_file(outbox.channels->library, *l->library(), file.string(), 1,
                                      true));
  }
  // Only this library is migrated; the other keeps its folder's own database. Both folders hold a
  // picture by now, so there are rows to move.
  test::migrate_to_main_database(*lib.library());
  auto w = start(2);

  write_png(fa / "a.png", 1);
  write_png(fb / "b.png", 2);
  // A store that cannot be opened or a lookup that fails counts as not recorded yet, so the poll
  // simply tries again.
  const auto recorded = [](test::TestLibrary& l, const fs::path& file) {
    auto store = folder_store::FolderStore::open(*l.library(), 1);
    if (!store) return false;
    auto known = folder_store::known_path(*store, file.string());
    return known && known->has_value();
  };
  EXPECT_TRUE(eventually([&] { return recorded(lib, fa / "a.png"); }));
  EXPECT_TRUE(eventually([&] { return recorded(other, fb / "b.png"); }));
  // Read straight from the main database: earlier.png, moved there by the migration, and a.png,
  // imported there by the watcher.
  EXPECT_EQ(lib.main()->query_value<std::int64_t>(
                "SELECT COUNT(*) FROM image_files WHERE watch_directory_id = 1")->value_or(0),
            2);
  EXPECT_EQ(other.count(1, "SELECT COUNT(*) FROM image_files"), 2);
  EXPECT_FALSE(test::has_own_database(*lib.library(), 1));
}

TEST_F(WatcherTest, RefreshFollowsEnabledAndRecursiveFlags) {
  test::TempDir fa, fb;
  auto a = lib.add_directory(fa.path().string());
  auto b = lib.add_directory(fb.path().string(), true, /*enabled=*/false);
  auto w = start();
  auto set = [&](const std::string& sql) { lib.main()->exec(sql); };

  struct Step {
    std::string sql;
    std::string summary;
  };
  // The steps build on each other. Folder b is enabled and adds a watch, a turns flat and has its
  // watch made again, and then a is disabled and loses it. The first step changes nothing and must
  // touch no watch.
  const Step steps[] = {
      {"", "(removed 0, re-added 0, added 0)."},
      {"UPDATE watch_directories SET enabled = 1 WHERE id = " + std::to_string(b),
       "(removed 0, re-added 0, added 1)."},
      {"UPDATE watch_directories SET recursive = 0 WHERE id = " + std::to_string(a),
       "(removed 0, re-added 1, added 0)."},
      {"UPDATE watch_directories SET enabled = 0 WHERE id = " + std::to_string(a),
       "(removed 1, re-added 0, added 0)."},
  };
  for (const Step& step : steps) {
    if (!step.sql.empty()) set(step.sql);
    refresh_watches(*w);
    // The four summaries all differ, so a line logged by one step cannot satisfy the check of
    // another.
    EXPECT_TRUE(logs.contains("[Watcher] refresh: watches synced " + step.summary)) << step.summary;
  }
  EXPECT_TRUE(logs.contains("[Watcher] Watching directory " + std::to_string(a) + " (" +
                            fa.path().string() + ") [flat]"));
  EXPECT_EQ(w->watched_keys(), (std::vector<WatchKey>{{lib.library()->uuid, b}}));
}

TEST_F(WatcherTest, BusyImportsAreRetriedThenGivenUp) {
  test::TempDir folder;
  auto dir = lib.add_directory(folder.path().string());
  auto s = services();
  // Atomic because the imports that count it run on the runtime's threads. It is captured by
  // reference, so the test must not end while an import is still pending.
  std::atomic<int> calls{0};
  s.import_file = [&](const LibraryPtr&, const std::string& path, std::int64_t) -> AppResult<bool> {
    int n = ++calls;
    // Calls 1 and 2 fail for ok.png and call 3 succeeds, which is the last attempt allowed.
    // "Locked" here and "busy" below both have to count as reasons to retry.
    if (path.ends_with("ok.png") && n <= 2)
      return AppError::internal("Database error: database is locked");
    if (path.ends_with("bad.png")) return AppError::internal("Database error: database is busy");
    return true;
  };
  // Built by hand, with no watcher started, so the only events are the ones passed in below and
  // the number of import calls is exact.
  auto state = std::make_shared<WatcherState>();
  // The services become const and are moved away here, so import_file has to be replaced before
  // this line.
  state->services = std::make_shared<const WatcherServices>(std::move(s));
  state->gate = std::make_shared<ImportGate>(runtime.executor(), 4);
  WatchContext ctx{state->services, state->gate, lib.library(), dir};

  write_png(folder / "ok.png");
  handle_watch_event(ctx,
                     platform::ChangeEvent{platform::ChangeKind::Created, {folder / "ok.png"}});
  ASSERT_TRUE(eventually([&] { return logs.contains("[Watcher] Imported: ok.png"); }));
  EXPECT_TRUE(logs.contains("retrying in 5ms (attempt 1/3)"));
  // The delay doubles from 5ms to 10ms, and it follows the second failure; the third call then
  // succeeds.
  EXPECT_TRUE(logs.contains("retrying in 10ms (attempt 2/3)"));
  EXPECT_TRUE(eventually([&] { return outbox.count_tasks("complete_directory_imports") == 1; }));

  // The completion task has been queued by now, so ok.png has no calls left that could disturb the
  // new count.
  calls = 0;
  write_png(folder / "bad.png");
  handle_watch_event(ctx,
                     platform::ChangeEvent{platform::ChangeKind::Created, {folder / "bad.png"}});
  ASSERT_TRUE(eventually([&] {
    return logs.contains("[Watcher] Import error for " + (folder / "bad.png").string());
  }));
  // Three calls in all, the first one included: after the third failure the error is logged and
  // there is no fourth.
  EXPECT_EQ(calls, 3);
}

TEST_F(WatcherTest, NewSubfolderOfARegisteredParentBecomesADirectory) {
  test::TempDir parent;
  fs::create_directory(parent / "existing");
  // The fourth argument makes the folder's parent a registered parent, which is what the watcher
  // polls for new subfolders.
  lib.add_directory(fs::canonical(parent / "existing").string(), true, true,
                    parent.path().string());
  auto w = start();
  // Waits for the parent to be registered, so that "fresh" appears as a new folder during polling
  // and not as one already there at the start.
  ASSERT_TRUE(eventually(
      [&] { return logs.contains("[Watcher] Registering 1 parent directories for polling"); }));

  fs::create_directory(parent / "fresh");
  // Resolved only after the folder is made, since canonical fails on a path that does not exist.
  // The query compares the path as text, so a temporary directory reached through a link has to be
  // resolved first.
  const std::string path = fs::canonical(parent / "fresh").string();
  ASSERT_TRUE(eventually([&] { return outbox.count_events("directory_added") == 1; }));
  auto m = lib.main();
  auto id = m->query_value<std::int64_t>(
      "SELECT id FROM watch_directories WHERE path = ?1 AND name = 'fresh' AND parent_path = ?2",
      path, parent.path().string());
  // A result around an optional: the query must succeed and also find a row before the id is taken
  // out with two dereferences.
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(outbox.count_events("directory_added"), 1u);
  // Recorded as keeping its pictures in a database of its own, which is made at once.
  EXPECT_EQ(
      *m->query_value<std::string>("SELECT storage FROM watch_directories WHERE id = ?1", **id),
      "own");
  EXPECT_TRUE(test::has_own_database(*lib.library(), **id));
  // One scan is for "existing" at start-up and one for "fresh" when it was registered.
  EXPECT_TRUE(eventually([&] { return outbox.count_tasks("scan_directory") == 2; }));

  // It is watched at once.
  write_png(parent / "fresh/a.png", 5);
  EXPECT_TRUE(eventually([&] { return count(lib, **id, "SELECT COUNT(*) FROM images") == 1; }));
}

TEST_F(WatcherTest, ABurstOfNewFilesIsImportedCompletely) {
  test::TempDir folder;
  auto dir = lib.add_directory(folder.path().string());
  auto w = start();
  constexpr int kFiles = 2000;
  // Each file gets its own number and so its own content; with repeated content the number of
  // images would not have to match the number of files.
  for (int i = 0; i < kFiles; ++i) write_png(folder / ("burst" + std::to_string(i) + ".png"), i);
  // A loaded machine imports more slowly, not less: wait while the count still rises, and
  // fail only once it has stood still for the usual time limit.
  std::int64_t imported = 0;
  for (auto still_since = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - still_since < 30s; std::this_thread::sleep_for(20ms)) {
    // For example, a count that goes from 1200 to 1250 starts the 30 seconds again, while one
    // stuck at 1250 lets them run out.
    const std::int64_t now_imported = count(lib, dir, "SELECT COUNT(*) FROM images");
    if (now_imported == kFiles) break;
    if (now_imported != imported) still_since = std::chrono::steady_clock::now();
    imported = now_imported;
  }
  // Counted afresh, so the check is the same whether the loop ended by reaching the total or by
  // standing still.
  ASSERT_EQ(count(lib, dir, "SELECT COUNT(*) FROM images"), kFiles);
  // A full count alone would not show imports that failed and were made good later, so the log is
  // checked as well.
  EXPECT_FALSE(logs.contains("timed out waiting for connection"));
  EXPECT_FALSE(logs.contains("[Watcher] Import error"));
}

TEST(FormatElapsed, UsesTheLargestWholeUnit) {
  // The unit is the largest one that fits at least once: 1500us holds a whole millisecond and
  // becomes 1.5ms, while 250us does not and stays as it is.
  EXPECT_EQ(format_elapsed(1500us), "1.5ms");
  EXPECT_EQ(format_elapsed(250us), "250µs");
  EXPECT_EQ(format_elapsed(3s), "3s");
  EXPECT_EQ(format_elapsed(12ns), "12ns");
  // The fraction is kept to the last nanosecond and not rounded, and zeros at its end are dropped,
  // as in 1.5ms above.
  EXPECT_EQ(format_elapsed(1234567ns), "1.234567ms");
}

}  // namespace
}  // namespace varnica::services::directory_watcher
