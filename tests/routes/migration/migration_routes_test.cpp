// The storage migration through the real server: directory databases copied into the main
// database with progress events, verified, cleaned up and deleted.
#include "app/state.hpp"
#include "services/migration/cleanup.hpp"
#include "services/migration/copy.hpp"
#include "support/app_test_server.hpp"
#include "support/library_sql.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace varnica::routes::migration {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace mig = services::migration;

// Drives the migration endpoints over HTTP and checks the outcome both in the JSON answers and
// directly in the databases. The fixture starts a server and writes rows with sql, into the main
// database or into one folder's own database; the request helpers then act on the same primary
// library. Starting a job answers at once while the work goes on, so tests read the event stream
// or poll the status before they look at the rows. Two tests call the copy, and one of them the
// deletion, as plain functions, which gives them the counters without a job.
class MigrationRoutes : public ::testing::Test {
 protected:
  db::Library& library() { return *server_.state().libraries.primary(); }
  // An image with one file row per path.
  void image(std::int64_t dir, std::int64_t id, const std::string& hash,
             const std::vector<std::string>& paths, const std::string& extra_cols = "",
             const std::string& extra_vals = "") {
    // The file name and hash come from one string, so "h1" gives h1.png. The size is fixed at 100,
    // which makes expected totals 100 times the number of pictures. Extra columns and values must
    // start with their own comma, as in ", width" and ", 5000000000".
    std::string text = "INSERT INTO images (id, filename, file_hash, file_size" + extra_cols +
                      ") VALUES (" + std::to_string(id) + ", '" + hash + ".png', '" + hash +
                      "', 100" + extra_vals + ");";
    // The ids are those of the folder's own database, so several folders can each have a picture
    // 1.
    for (const auto& p : paths)
      text += "INSERT INTO image_files (image_id, original_path) VALUES (" + std::to_string(id) +
             ", '" + p + "');";
    sql.dir(dir, text);
  }
  test::HttpResponse post(const std::string& target, const json& body = json::object()) {
    return server_.client().post("/api/settings/migration" + target, body.dump());
  }
  // A failed request returns the raw body as a JSON string instead of parsing it, so the caller's
  // comparison fails with the server's text in view.
  json ok(const std::string& target, const json& body = json::object()) {
    auto r = post(target, body);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return r.status == 200 ? r.json() : json(r.body);
  }
  json get(const std::string& target) {
    auto r = server_.client().get("/api/settings/migration" + target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    return r.json();
  }
  // Pass an empty detail to check the status alone, as the 422 cases do. A body written as {}
  // becomes a JSON null and is sent as the text null; json::object() sends an empty object.
  void refused(const std::string& target, const json& body, int status, const std::string& detail) {
    auto r = post(target, body);
    EXPECT_EQ(r.status, status) << target << " " << r.body;
    if (!detail.empty()) {
      EXPECT_EQ(r.json(), json({{"detail", detail}})) << target;
    }
  }
  // Polls up to 500 times with 10 ms pauses, so it gives up after about five seconds plus the time
  // of the requests. On giving up it records a failure and returns null.
  json wait_for_end() {
    for (int i = 0; i < 500; ++i) {
      json s = get("/status");
      // Any state but running ends the wait, idle included, so call this only after a start
      // request was accepted.
      if (s["status"] != "running") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the job did not end";
    return {};
  }
  // Cuts the six characters of "data: " and parses the rest as JSON.
  static json event(const std::string& block) {
    EXPECT_TRUE(block.starts_with("data: ")) << block;
    return json::parse(block.substr(6));
  }

  // Must stay declared before sql: members are built in declaration order, and sql is initialised
  // from this server's primary library.
  test::AppTestServer server_;
  test::LibrarySql sql{*server_.state().libraries.primary()};
};

TEST_F(MigrationRoutes, FullMigrationVerifiedAndSourcesDeleted) {
  sql.main(
      "INSERT INTO tags (id, name) VALUES (10, 'cat'), (11, 'dog');"
      "INSERT INTO watch_directories (id, path, name) VALUES (1, '/pics/alpha', 'Alpha'), "
      "(2, '/pics/beta', NULL), (3, '/pics/gamma', 'Gamma');");
  image(1, 1, "h1", {"/pics/alpha/1.png"});
  image(1, 2, "h2", {"/pics/alpha/2.png"});
  image(2, 1, "h3", {"/pics/beta/3.png"});
  image(3, 1, "h4", {"/pics/gamma/4.png", "/pics/gamma/copy-of-4.png"});  // duplicate files
  // Tag ids refer to the main database's tags table, while image_id 2 is folder 1's own picture
  // h2.
  sql.dir(1, "INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (2, 10, 1)");
  // With the row above this makes three tag links, the number the verification reports later.
  sql.dir(2, "INSERT INTO image_tags (image_id, tag_id, confidence) VALUES (1, 10, 0.9), (1, 11, 0.5)");

  const json fresh = get("/status");
  EXPECT_EQ(fresh, json({{"completed", 0}, {"completed_at", nullptr}, {"current_directory", nullptr},
                         {"current_directory_id", nullptr}, {"directories_completed", 0},
                         {"directories_total", 0}, {"errors", json::array()},
                         {"started_at", nullptr}, {"status", "idle"}, {"total", 0}}));
  EXPECT_EQ(get("")["current_mode"], "per_directory");
  EXPECT_EQ(get("")["progress"], nullptr);
  const json dirs = get("/directories")["directories"];
  ASSERT_EQ(dirs.size(), 3u);
  // Folder 2 has a NULL name, so the last part of its path, beta, is shown instead. Its database
  // exists although the folder itself is not on disk.
  EXPECT_EQ(dirs[1], json({{"db_exists", true}, {"id", 2}, {"image_count", 1}, {"name", "beta"},
                           {"path", "/pics/beta"}, {"path_exists", false},
                           {"total_file_size", 100}}));

  // Opened before the job starts, so that no event of the job can be missed. The first block is a
  // greeting and not part of the job.
  auto stream = server_.client().open_stream("/api/settings/migration/events");
  EXPECT_EQ(event(stream.next_block())["type"], "connected");
  // Full mode takes no notice of directory_ids: one id is sent, yet the started event counts three
  // folders.
  EXPECT_EQ(ok("/start", {{"mode", "full"}, {"directory_ids", {1}}}),
            json({{"message", "Migration started"}, {"success", true}}));

  const json started = event(stream.next_block());
  EXPECT_EQ(started["type"], "migration_started");
  EXPECT_EQ(started["data"], json({{"directory_count", 3}, {"mode", "full"}}));
  // One progress event comes per folder, and it carries the number finished before it: 0, 1, then
  // 2. The total is already 4 in the first, so the pictures are counted before the copying.
  for (int k = 0; k < 3; ++k) {
    const json progress = event(stream.next_block());
    EXPECT_EQ(progress["type"], "migration_progress");
    EXPECT_EQ(progress["data"]["directories_completed"], k);
    EXPECT_EQ(progress["data"]["total"], 4);
  }
  const json completed = event(stream.next_block());
  EXPECT_EQ(completed["type"], "migration_completed");
  EXPECT_EQ(completed["data"], json({{"directories_completed", 3}, {"total_failed", 0},
                                     {"total_migrated", 4}, {"total_skipped", 0}}));

  const json status = wait_for_end();
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["completed"], 4);
  EXPECT_EQ(status["directories_completed"], 3);
  EXPECT_EQ(status["current_directory"], nullptr);
  EXPECT_TRUE(status["completed_at"].is_string());
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_files WHERE watch_directory_id = 3"), 2);
  // Looked up by hash because folder ids do not carry over: pictures h1, h3 and h4 all have id 1
  // in their own databases.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_tags t JOIN images i ON i.id = t.image_id "
                     "WHERE i.file_hash = 'h3'"),
            2);

  const json verified = ok("/verify");
  EXPECT_EQ(verified["verified"], true);
  // Files are 1 + 1 + 1 + 2 = 5, the last two being the paths of h4. No content is shared between
  // folders here, so the plain sums of the folders equal the main database's counts.
  EXPECT_EQ(verified["main_db"], json({{"files", 5}, {"images", 4}, {"tags", 3}}));
  EXPECT_EQ(verified["directory_dbs"], verified["main_db"]);
  EXPECT_EQ(verified["directory_details"].size(), 3u);

  // A pool still in use is not unlinked under its holder.
  auto held = library().directory_dbs.get_existing_directory_pool(2);
  // Two checks: the lookup must have succeeded, and it must have found a pool.
  ASSERT_TRUE(held && *held);
  // The mode may be any string here, but the field must be present; the refusal test below gets
  // 422 without it.
  const json first = ok("/delete-source", {{"mode", "anything"}});
  // One folder's failure does not stop the others: folders 1 and 3 are deleted, and the answer is
  // still a 200 with success false.
  EXPECT_EQ(first, json({{"deleted", 2},
                         {"errors", "Failed to delete database for directory 2: database is in use"},
                         {"message", "Deleted 2 database(s) with 1 error(s)"},
                         {"success", false}}));
  // Gives up the test's hold on the pool, so the second request can delete the one database left.
  held->reset();
  EXPECT_EQ(ok("/delete-source", {{"mode", ""}}),
            json({{"deleted", 1}, {"message", "Deleted 1 source database(s)"}, {"success", true}}));
  EXPECT_EQ(get("")["current_mode"], "main_db");
  EXPECT_TRUE(fs::is_empty(library().directory_dbs.directories_dir()));

  // With the folder databases gone, the listing still finds the four pictures, now from the main
  // database.
  const auto images = server_.client().get("/api/images?per_page=50");
  ASSERT_EQ(images.status, 200) << images.body;
  EXPECT_EQ(images.json()["total"], 4);
}

// Calls the copy directly, so migrated, skipped and failed can be read for each folder by itself.
TEST_F(MigrationRoutes, CopyKeepsExistingImagesAndCountsFailuresApart) {
  // The trigger makes a single picture's insert fail inside the main database, while the folder's
  // own database still accepts it.
  sql.main(
      "INSERT INTO tags (id, name) VALUES (10, 'cat');"
      "INSERT INTO watch_directories (id, path) VALUES (1, '/a'), (2, '/b');"
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON images WHEN NEW.filename = 'bad.png' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  image(1, 1, "same", {"/a/x.png"});
  // Same hash as folder 1's picture, so the copy must join it to the existing row. It also records
  // folder 1's path, to show that a path may have one row per folder.
  image(2, 1, "same", {"/b/x.png", "/a/x.png"});
  image(2, 2, "bad", {"/b/bad.png"});
  image(2, 3, "wide", {"/b/wide.png"}, ", width", ", 5000000000");  // beyond 32 bits: left out
  sql.dir(2, "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 10), (1, 99)");

  db::Library& lib = library();
  const auto one = mig::copy_directory_images(lib, 1, "A");
  EXPECT_EQ(one.migrated, 1);
  const auto two = mig::copy_directory_images(lib, 2, "B");
  EXPECT_EQ(two.migrated, 1);  // the existing image; the failed insert is counted apart
  EXPECT_EQ(two.skipped, 1);
  EXPECT_EQ(two.failed, 1);
  ASSERT_EQ(two.errors.size(), 1u);
  EXPECT_TRUE(two.errors[0].starts_with("Failed to insert image 'bad.png' (hash=bad): "))
      << two.errors[0];
  // The two "same" pictures share one row; the refused and the too wide picture add none.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM images"), 1);
  // /a/x.png is a file row of each folder that holds it.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_files"), 3);
  EXPECT_EQ(sql.main_int("SELECT watch_directory_id FROM image_files WHERE original_path = '/b/x.png'"), 2);
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_tags"), 1);  // tag 99 is unknown to the main database

  // Directory 2's pictures the copy could not insert are inserted by the deletion, which the
  // trigger still refuses: its database is kept.
  const json answer = mig::delete_source_databases(lib);
  EXPECT_EQ(answer["deleted"], 1);
  EXPECT_EQ(answer["errors"], "Failed to delete database for directory 2: refused");
  EXPECT_TRUE(fs::exists(lib.directory_dbs.directories_dir() / "2.db"));
  // Without the trigger it goes: a file directory 1 records too is a file row of each.
  sql.main("DROP TRIGGER refuse_bad");
  // Indexing a temporary JSON object with a missing key yields null, so this holds whether errors
  // is absent or null.
  EXPECT_EQ(mig::delete_source_databases(lib)["errors"], nullptr);
  EXPECT_FALSE(fs::exists(lib.directory_dbs.directories_dir() / "2.db"));
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_files WHERE original_path = '/a/x.png'"), 2);

  // An id without a database copies nothing and creates no file.
  EXPECT_EQ(mig::copy_directory_images(lib, 7, "G").migrated, 0);
  // Counting must not open a database into being either; the check below covers both calls.
  EXPECT_EQ(mig::count_directory_images(lib, {7}), 0);
  EXPECT_FALSE(fs::exists(lib.directory_dbs.directories_dir() / "7.db"));
}

TEST_F(MigrationRoutes, CleanupRemovesOnlyTheCopysRowsEachPictureAtOnce) {
  sql.main(
      "INSERT INTO tags (id, name) VALUES (10, 'cat'), (11, 'dog');"
      "INSERT INTO watch_directories (id, path) VALUES (1, '/a');"
      // A picture the main database held before: the copy only adds a file row and a tag.
      "INSERT INTO images (id, filename, file_hash) VALUES (100, 'kept.png', 'same');"
      "INSERT INTO image_files (image_id, original_path) VALUES (100, '/old/kept.png');"
      "INSERT INTO image_tags (image_id, tag_id) VALUES (100, 10);");
  image(1, 1, "same", {"/a/same.png"});
  image(1, 2, "new", {"/a/new.png"});
  image(1, 3, "later", {"/a/later.png"});
  image(1, 4, "stuck", {"/a/stuck.png"});
  // Picture 1 joins the older picture 100, which already has tag 10, so only its tag 11 is a row
  // the copy adds. Picture 3 gets no tag here.
  sql.dir(1, "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 10), (1, 11), (2, 10), (4, 11)");
  db::Library& lib = library();
  // Four, although only three image rows are new: joining an existing picture counts as migrated
  // too.
  ASSERT_EQ(mig::copy_directory_images(lib, 1, "A").migrated, 4);
  // The copied pictures get their ids from the main database, so they are found by hash. Use it
  // only while the picture still exists.
  const auto id_of = [&](const std::string& hash) {
    return std::to_string(sql.main_int("SELECT id FROM images WHERE file_hash = '" + hash + "'"));
  };
  // Tagged in the main database after the copy: not the copy's row.
  sql.main("INSERT INTO image_tags (image_id, tag_id) VALUES (" + id_of("later") + ", 11);"
           // The last picture's removal fails half-way.
           "CREATE TRIGGER refuse_stuck BEFORE DELETE ON images WHEN OLD.file_hash = 'stuck' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  // Uses post and not ok, since the request is meant to fail.
  auto failed = post("/cleanup");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.json()["detail"].get<std::string>().starts_with("Database error: "))
      << failed.body;
  // The failing picture keeps all its rows; the pictures before it are done.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_files WHERE image_id = " + id_of("stuck")), 1);
  // The tag link is still there, so the failed removal was undone as a whole and can be tried
  // again.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_tags WHERE image_id = " + id_of("stuck")), 1);
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM images WHERE file_hash = 'new'"), 0);

  sql.main("DROP TRIGGER refuse_stuck");
  // The number counts removed pictures, not rows: the first run had already dealt with "same" and
  // "later", whose images stay.
  EXPECT_EQ(ok("/cleanup")["removed"], 1);  // "stuck"; "new" went with the first run
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM images WHERE file_hash IN ('new', 'stuck')"), 0);
  // The older picture is back to what it was.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_files WHERE image_id = 100"), 1);
  // Tells which of the two file rows survived: the older one, not the one the copy added.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_files WHERE original_path = '/old/kept.png'"), 1);
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_tags WHERE image_id = 100"), 1);
  // Tag 10 was there before the copy and stays, although the folder's picture had it too; tag 11
  // came with the copy and goes.
  EXPECT_EQ(sql.main_int("SELECT tag_id FROM image_tags WHERE image_id = 100"), 10);
  // The picture tagged since keeps that tag, and so itself; the copy's file row is gone.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_tags WHERE image_id = " + id_of("later")), 1);
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM image_files WHERE image_id = " + id_of("later")), 0);
  // Nothing of the copy is left in its ledger but the picture kept for its tag.
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM migration_copied_files"), 0);
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM migration_copied_tags"), 0);
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM migration_copied_images"), 1);
  // The directory database is untouched.
  EXPECT_EQ(sql.dir_int(1, "SELECT COUNT(*) FROM images"), 4);
}

TEST_F(MigrationRoutes, RefusalsValidationAndTheJobGuards) {
  // Runs the cases that need an empty library first: no folder is registered yet, which is what
  // gives the "No directories" answers.
  refused("/stop", {}, 400, "No migration is currently running");
  refused("/start", {{"mode", "selective"}}, 400, "Selective mode requires at least one directory_id");
  refused("/start", {{"mode", "full"}}, 400, "No directories to migrate");
  refused("/import/start", {{"mode", "x"}}, 400, "No directories to import");
  // The start mode is matched by exact case, whereas the import request below and above takes
  // other strings as well.
  refused("/start", {{"mode", "Full"}}, 422, "");
  refused("/start", {{"mode", 1}}, 422, "");
  refused("/start", {{"mode", "selective"}, {"directory_ids", nullptr}}, 422, "");
  refused("/delete-source", json::object(), 422, "");
  // Validation reports problems inside a 200 answer with valid false; it does not refuse the
  // request.
  EXPECT_EQ(ok("/validate", {{"mode", "full"}}),
            json({{"errors", {"No directories found to migrate"}}, {"estimated_size", 0},
                  {"image_count", 0}, {"valid", false}}));
  EXPECT_EQ(ok("/import/validate", {{"mode", ""}}),
            json({{"errors", {"No directories found to import"}}, {"estimated_size", 0},
                  {"image_count", 0}, {"valid", false}}));

  sql.main("INSERT INTO watch_directories (id, path, name) VALUES (7, '/gone/seven', NULL), "
           "(8, '/gone/eight', NULL)");
  // Folder 8's database was lost.
  ASSERT_TRUE(server_.state().libraries.primary()->directory_dbs.delete_directory_db(8));
  image(7, 1, "a", {"/gone/seven/1.png"});
  // Ids are taken as sent, without merging duplicates: 7 twice counts its one picture twice,
  // giving 2 pictures and 200 bytes, and the unknown 99 still counts as a directory.
  const json selective = ok("/validate", {{"mode", "selective"}, {"directory_ids", {7, 7, 8, 99}}});
  EXPECT_EQ(selective["directory_count"], 4);
  EXPECT_EQ(selective["image_count"], 2);
  EXPECT_EQ(selective["estimated_size"], 200);
  // Errors follow the order of the request, so those of folder 7 appear twice. An unnamed folder
  // is called by its full path here, but by the last part of its path in the import answers.
  EXPECT_EQ(selective["errors"],
            json({"Directory '/gone/seven' path does not exist: /gone/seven",
                  "Directory '/gone/seven': 1 of 1 sampled files are inaccessible",
                  "Directory '/gone/seven' path does not exist: /gone/seven",
                  "Directory '/gone/seven': 1 of 1 sampled files are inaccessible",
                  "Directory '/gone/eight' path does not exist: /gone/eight",
                  "Directory '/gone/eight' (id=8) has no per-directory database",
                  "Directory ID 99 not found in database"}));
  // Without directory_ids the import looks at every registered folder. It reports no sampled
  // files, so folder 7 has one error here and not two.
  EXPECT_EQ(ok("/import/validate", {{"mode", "any"}})["errors"],
            json({"Directory 'eight' path does not exist: /gone/eight",  // the database's order
                  "Directory 'eight' (id=8) has no per-directory database",
                  "Directory 'seven' path does not exist: /gone/seven"}));
  // Validating a folder that has no database must not create an empty one.
  EXPECT_FALSE(fs::exists(library().directory_dbs.directories_dir() / "8.db"));

  // A job that runs (held here without a worker): everything that must not overlap it waits.
  auto& state = *server_.state().migration;
  // The 2 is the number of folders of the job and comes back as directories_total in the status
  // below.
  ASSERT_TRUE(state.begin_job(2));
  refused("/start", {{"mode", "full"}}, 400, "A migration is already in progress");
  refused("/import/validate", {{"mode", "x"}}, 400, "A migration is already in progress");
  refused("/cleanup", {}, 400, "Cannot cleanup while migration is running");
  refused("/delete-source", {{"mode", "x"}}, 400, "Cannot delete source data while migration is running");
  // Verification is answered even during a job; it is false because folder 7's picture is not in
  // the main database yet.
  EXPECT_EQ(ok("/verify")["verified"], false);
  auto stream = server_.client().open_stream("/api/settings/migration/events");
  stream.next_block();
  EXPECT_EQ(ok("/stop"), json({{"message", "Migration cancellation requested"}, {"success", true}}));
  EXPECT_EQ(event(stream.next_block())["data"], json({{"error", "Migration cancelled by user"}}));
  // The first stop already moved the status to cancelled, so a second one finds nothing running
  // even though the worker has not ended.
  refused("/stop", {}, 400, "No migration is currently running");
  const json cancelled = get("/status");
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["directories_total"], 2);
  EXPECT_TRUE(cancelled["completed_at"].is_string());
  // The stopped job's worker has not ended yet: no new job, no clean-up under it.
  refused("/import/start", {{"mode", "x"}, {"directory_ids", {7}}}, 400,
          "A migration is already in progress");
  refused("/cleanup", {}, 400, "Cannot cleanup while migration is running");
  // Stands in for the worker's return and lifts the block; without it the next begin_job would
  // meet the same refusal.
  state.end_worker();
  // A job's end and its worker's end come in one step: a job read as ended is never refused as
  // still running.
  ASSERT_TRUE(state.begin_job(1));
  // The callback sets the final status, and no end_worker call follows, since this call ends the
  // worker too.
  state.end_job([](mig::MigrationData& d) { d.status = mig::MigrationStatus::Completed; });
  EXPECT_FALSE(state.job_active());

  // Folder 7 is given twice, yet one image row results: the second pass meets the hash the first
  // one stored.
  EXPECT_EQ(ok("/import/start", {{"mode", "x"}, {"directory_ids", {7, 7}}}),
            json({{"message", "Import started"}, {"success", true}}));
  EXPECT_EQ(wait_for_end()["status"], "completed");
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM images"), 1);
  EXPECT_EQ(ok("/cleanup"), json({{"message", "Cleaned up 1 migrated records from main database"},
                                  {"removed", 1}, {"success", true}}));
  EXPECT_EQ(sql.main_int("SELECT COUNT(*) FROM images"), 0);
  // A successful clean-up also resets the job state, so the finished import no longer shows as
  // progress.
  EXPECT_EQ(get("/status")["status"], "idle");
  EXPECT_EQ(get("")["progress"], nullptr);

  // An id that names no watched directory is skipped with an error, and creates no database.
  ok("/start", {{"mode", "selective"}, {"directory_ids", {99}}});
  const json skipped = wait_for_end();
  // An unknown folder does not fail the job: it ends as completed, and the errors list is where
  // the skipped id shows.
  EXPECT_EQ(skipped["status"], "completed");
  EXPECT_EQ(skipped["errors"], json({"Directory 99 not found, skipping"}));
  EXPECT_FALSE(fs::exists(library().directory_dbs.directories_dir() / "99.db"));
}

}  // namespace
}  // namespace varnica::routes::migration
