/*
 * Tests two maintenance routes: queueing metadata extraction for the images of a directory, and
 * removing directories that are watched by more than one library. Most tests build the routes with
 * services of their own, so a fake queue or a refresh counter shows what the route asked for; one
 * sends its requests to the running application to use the real task queue. The deduplication
 * tests mount extra libraries and compare the directory rows and database files left in each. The
 * order in which libraries are mounted matters, since the earlier one keeps the directory.
 */
#include "routes/directories/maintenance/routes.hpp"
#include "services/directories/maintenance/dedup.hpp"
#include "services/directories/maintenance/reextract.hpp"

#include "app/state.hpp"
#include "db/directory_db.hpp"
#include "fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::directories::maintenance {
namespace {

namespace fs = std::filesystem;

TEST(MetadataReextraction, QueuesOneTaskPerImage) {
  test::MaintenanceFixture f;
  test::LogCapture log;
  const auto dir = f.add_directory(f.tree / "pics");
  // This image has two file records, but the queue is to hold one task for it, carrying the path
  // of the first, "a.png".
  const auto both = f.add_image(dir, 1);
  f.add_file(dir, both, f.tree / "pics" / "a.png");
  f.add_file(dir, both, f.tree / "pics" / "a copy.png");
  const auto failing = f.add_image(dir, 2);
  f.add_file(dir, failing, f.tree / "pics" / "b.png");
  const auto absent = f.add_image(dir, 3);
  const auto absent_file = f.add_file(dir, absent, f.tree / "pics" / "c.png");
  // None of the files in this test is written to disk, so it is this flag, not a look at the
  // folder, that leaves image 3 out.
  f.directory_db(dir)->execute("UPDATE image_files SET file_exists = 0 WHERE id = ?1", absent_file);

  // A queue that de-duplicates on the image id and cannot take image 2.
  std::vector<nlohmann::json> queue;
  // The fake queue gives three kinds of answer: an error for image 2, an empty optional when the
  // image is already waiting, and otherwise the new task's number. Only the last may be counted as
  // queued.
  EnqueueTask enqueue =
      [&](std::string_view type, const nlohmann::json& payload, std::int32_t priority,
          std::optional<std::int64_t> image) -> AppResult<std::optional<std::int64_t>> {
    EXPECT_EQ(type, "extract_metadata");
    EXPECT_EQ(priority, 1);
    if (image == failing) return AppError::internal("Database error: database is locked");
    for (const auto& waiting : queue) {
      if (waiting["image_id"] == *image) return std::optional<std::int64_t>();
    }
    queue.push_back(payload);
    return std::optional<std::int64_t>(static_cast<std::int64_t>(queue.size()));
  };
  const auto routes =
      directory_maintenance_routes(f.server.shared_state(), MaintenanceServices{enqueue, {}, {}});
  // In the first round "a.png" is queued, "a copy.png" is turned down as a duplicate and "b.png"
  // fails, which gives 1. In the second round the first image is still waiting, which gives 0. The
  // total is 3 both times because it counts these file records, not distinct images.
  for (int round = 0; round < 2; ++round) {
    auto r = test::call_route(routes, http::Method::Post, "/1/reextract-metadata");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              nlohmann::json({{"directory_id", 1},
                              {"message", round == 0 ? "Queued metadata extraction for 1 images"
                                                     : "Queued metadata extraction for 0 images"},
                              {"queued", round == 0 ? 1 : 0},
                              {"total_images", 3}})
                  .dump());
  }
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].dump(), nlohmann::json({{"directory_id", 1},
                                             {"image_id", both},
                                             {"image_path", (f.tree / "pics" / "a.png").string()},
                                             {"library_id", f.primary().uuid}})
                                 .dump());
  // One message per round: a task that cannot be queued is logged, and the request still succeeds.
  EXPECT_EQ(log.count("[ReextractMetadata] Failed to enqueue task for image #2: Internal error: "
                      "Database error: database is locked"),
            2u);
  EXPECT_EQ(test::call_route(routes, http::Method::Post, "/5/reextract-metadata").status, 404);
}

// Through the program's own queue: pending tasks are not queued twice.
TEST(MetadataReextraction, UsesThePersistentQueue) {
  test::MaintenanceFixture f;
  const auto dir = f.add_directory(f.tree / "pics");
  const auto image = f.add_image(dir, 1);
  f.add_file(dir, image, f.tree / "pics" / "a.png");
  f.add_file(dir, image, f.tree / "pics" / "b.png");
  // The same request is sent twice. The first queues one task for the image's two files; the
  // second finds that task still pending and adds none.
  for (int expected : {1, 0}) {
    auto r = f.post("/api/directories/1/reextract-metadata");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["queued"], expected);
    EXPECT_EQ(r.json()["total_images"], 2);
  }
  auto main = f.main_db();
  EXPECT_EQ(test::query_int(*main,
                            "SELECT COUNT(*) FROM task_queue WHERE task_type = "
                            "'extract_metadata' AND status = 'pending' AND priority = 1"),
            1);
}

// Paths are compared across libraries exactly as recorded, and the first library in the list keeps
// its directory. The rows left in each library are checked at the end.
TEST(DirectoryDedup, KeepsTheFirstLibrarysDirectory) {
  test::MaintenanceFixture f;
  f.mount_library("Second");
  f.mount_library("Third");
  // The primary library comes first in this list and the mounted ones follow in the order they
  // were mounted, so index 1 is "Second" and index 2 is "Third".
  const auto all = f.server.state().libraries.all_libraries();
  db::Library& first_mounted = *all[1];
  db::Library& last_mounted = *all[2];

  const fs::path shared = f.tree / "shared";
  const fs::path mounted_only = f.tree / "mounted";
  const auto primary_id = f.add_directory(shared);
  f.add_directory(f.tree / "Shared");      // letter case: not the same path
  f.add_directory(shared.string() + "/");  // trailing separator: not the same path
  // The filler takes id 1 in this library, so the duplicate gets an id other than that of the
  // primary's directory, and a deletion that mixed up the libraries would show.
  f.add_directory(f.tree / "filler", true, &first_mounted);
  const auto dup1 = f.add_directory(shared, true, &first_mounted);
  const auto keep = f.add_directory(mounted_only, true, &first_mounted);
  f.add_directory(shared, true, &last_mounted);
  const auto dup3 = f.add_directory(mounted_only, true, &last_mounted);
  f.directory_db(dup1, &first_mounted);  // its database file exists
  const auto dup1_db = db::directory_db_path(first_mounted.directory_dbs.directories_dir(), dup1);
  ASSERT_TRUE(fs::exists(dup1_db));
  // A database that cannot be deleted: the directory still goes, but is not counted.
  const auto dup3_db = db::directory_db_path(last_mounted.directory_dbs.directories_dir(), dup3);
  // The database file is replaced by a folder with a file in it, which a plain file removal cannot
  // delete.
  ASSERT_TRUE(last_mounted.directory_dbs.delete_directory_db(dup3));
  test::write_file(dup3_db / "blocker", "x");

  int refreshed = 0;
  test::LogCapture log;
  const auto routes = directory_maintenance_routes(
      f.server.shared_state(), MaintenanceServices{{}, {}, [&] { ++refreshed; }});
  auto r = test::call_route(routes, http::Method::Post, "/dedup");
  ASSERT_EQ(r.status, 200) << r.body;
  // Three directories are duplicates: "shared" in both mounted libraries and "mounted" in the last
  // one. The third one's database cannot be deleted, so the count is 2.
  EXPECT_EQ(r.body, R"({"message":"Removed 2 duplicate directories","removed":2})");
  // One refresh serves the whole run, however many directories were removed.
  EXPECT_EQ(refreshed, 1);
  EXPECT_FALSE(fs::exists(dup1_db));
  EXPECT_TRUE(log.contains("[Dedup] Failed to delete the database of directory " +
                           std::to_string(dup3) + " of lib " + last_mounted.uuid));
  EXPECT_TRUE(log.contains("[Dedup] Removed cross-library duplicate: " + shared.string() + " (id " +
                           std::to_string(dup1) + " from lib " + first_mounted.uuid + ")"));

  auto ids = [&](db::Library* library) {
    std::vector<std::int64_t> found;
    auto st = *f.main_db(library)->prepare("SELECT id FROM watch_directories ORDER BY id");
    while (*st.step()) found.push_back(st.get_int64(0));
    return found;
  };
  // The primary library keeps "shared", "Shared" and "shared/": the last two differ in spelling
  // and so are separate paths.
  EXPECT_EQ(ids(nullptr).size(), 3u);
  EXPECT_EQ(ids(nullptr).front(), primary_id);
  EXPECT_EQ(ids(&first_mounted), (std::vector<std::int64_t>{1, keep}));
  // This includes the directory whose database could not be deleted: its row is gone even though
  // it was not counted.
  EXPECT_TRUE(ids(&last_mounted).empty());

  // Nothing left to do: no refresh.
  r = test::call_route(routes, http::Method::Post, "/dedup");
  EXPECT_EQ(r.body, R"({"message":"Removed 0 duplicate directories","removed":0})");
  EXPECT_EQ(refreshed, 1);
}

// A duplicate whose row cannot be deleted keeps its database: the directory stays whole.
TEST(DirectoryDedup, ADuplicateWhoseRowStaysKeepsItsDatabase) {
  test::MaintenanceFixture f;
  db::Library& mounted = f.mount_library("Second");
  const fs::path shared = f.tree / "shared";
  f.add_directory(shared);
  const auto duplicate = f.add_directory(shared, true, &mounted);
  // Opening the database creates its file, so the check at the end has something to find.
  f.directory_db(duplicate, &mounted);
  // RAISE(FAIL) makes the DELETE stop with an error, so the duplicate's row stays in place.
  ASSERT_TRUE(
      f.main_db(&mounted)->exec("CREATE TRIGGER keep_rows BEFORE DELETE ON watch_directories "
                                "BEGIN SELECT RAISE(FAIL, 'the row stays'); END"));

  const auto routes = directory_maintenance_routes(f.server.shared_state(), MaintenanceServices{});
  const auto r = test::call_route(routes, http::Method::Post, "/dedup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"Removed 0 duplicate directories","removed":0})");
  // The row has to go before the database file. In the other order a failed row deletion would
  // leave a directory that is still listed but has lost its picture records.
  EXPECT_TRUE(
      fs::exists(db::directory_db_path(mounted.directory_dbs.directories_dir(), duplicate)));
}

}  // namespace
}  // namespace varnica::routes::directories::maintenance
