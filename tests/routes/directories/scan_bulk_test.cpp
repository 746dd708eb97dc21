/*
 * Exercises queuing a folder scan, verifying or repairing many folders in one request, and
 * deleting thumbnails that no database refers to. The route tests send requests through a
 * DirectoryFixture and compare exact status codes and bodies; queued tasks are read back from its
 * recorder, and the bulk tests replace its service functions with stubs. The thumbnail test calls
 * the clean-up directly on real files and databases, and its steps depend on each other's order.
 */
#include "app/state.hpp"
#include "db/library.hpp"
#include "routes/directories/directory_fixture.hpp"
#include "services/directories/orphan_thumbnails.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace varnica::routes::directories {
namespace {

namespace fs = std::filesystem;
using http::Method;

TEST(ScanDirectory, QueuesOneScanWithTheRowsSettings) {
  DirectoryFixture f;
  const auto folder = f.files.path().string();
  // The row is not recursive and not enabled. The scan is still queued, so an explicit request
  // works on a disabled folder, and the payload's "recursive":false comes from this row.
  const auto id = f.insert_row("path, recursive, enabled", "'" + folder + "', 0, 0");
  const std::string target = "/api/directories/" + std::to_string(id) + "/scan";

  // Neither body nor content type is sent, which the route accepts; clean_deleted then comes out
  // false in the payload.
  const auto first = f.call(Method::Post, target, "", "127.0.0.1", "");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, R"({"message":"Scan queued","task_id":1})");
  const auto& library = *f.server.state().libraries.primary();
  EXPECT_EQ(f.recorder->tasks.at(0).payload.dump(),
            R"({"clean_deleted":false,"directory_id":1,"directory_path":")" + folder +
                R"(","fast_import":true,"library_id":")" + library.uuid +
                R"(","recursive":false})");
  // This request names the library and asks for a different clean_deleted, yet it still succeeds,
  // with a null task_id in place of a new number.
  const auto again =
      f.call(Method::Post, target + "?library_id=primary", R"({"clean_deleted":true})");
  EXPECT_EQ(again.body, R"({"message":"Scan queued","task_id":null})");

  struct Case {
    std::string target, body, type;
    int status;
    std::string answer;
  };
  // The content type is judged before the body: "{}" is valid JSON but gets 415 as text/plain. An
  // empty body fails with 400 once JSON is declared, although the same empty body without a type
  // passed above.
  const Case cases[] = {
      {target, "{}", "text/plain", 415, ""},
      {target, "", "application/json", 400, ""},
      {target, R"({"clean_deleted":null})", "application/json", 422, ""},
      {target, "[]", "application/json", 422, ""},
      {"/api/directories/9/scan", "", "", 404, R"({"detail":"Directory not found"})"},
      {target + "?library_id=nope", "", "", 404,
       R"({"detail":"Library 'nope' not found or not mounted"})"},
  };
  for (const auto& c : cases) {
    const auto answer = f.call(Method::Post, c.target, c.body, "127.0.0.1", c.type);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
    // An empty answer in the table means only the status is checked.
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
  }
  // This second row gets id 2. It is found in the database, so the failure comes from the missing
  // folder on disk, not from an unknown id.
  f.insert_row("path", "'/gone/folder'");
  EXPECT_EQ(f.call(Method::Post, "/api/directories/2/scan", "", "127.0.0.1", "").body,
            R"({"detail":"Directory path does not exist on disk: /gone/folder"})");
}

TEST(BulkVerifyRepair, AddsUpAndReportsFailures) {
  DirectoryFixture f;
  f.services->verify_directory = [](const LibraryPtr&,
                                    std::int64_t id) -> AppResult<nlohmann::json> {
    // Id 9 stands for the failing folder in both stubs; any other id succeeds with fixed counts,
    // so the expected totals can be worked out by hand.
    if (id == 9) return AppError::not_found("Directory not found");
    return nlohmann::json{
        {"directory_id", id}, {"verified", 2}, {"deleted", 1}, {"drive_offline", 0}};
  };
  f.services->repair_directory = [](const LibraryPtr&,
                                    std::int64_t id) -> AppResult<nlohmann::json> {
    if (id == 9) return AppError::not_found("Directory not found");
    return nlohmann::json{
        {"directory_id", id}, {"files_on_disk", 3}, {"valid", 3}, {"repaired", 1}, {"removed", 0}};
  };
  // An empty list is answered with zero totals even though the library is unknown; the last
  // request of this test shows the same name giving 404 once there is an id to work on.
  EXPECT_EQ(f.call(Method::Post, "/api/directories/bulk-verify",
                   R"({"directory_ids":[],"library_id":"nope"})")
                .body,
            R"({"results":[],"totals":{"deleted":0,"drive_offline":0,"verified":0}})");
  EXPECT_EQ(f.call(Method::Post, "/api/directories/bulk-repair", R"({"library_id":null})").status,
            422);

  // The capture must exist before the repair call, since the failure of folder 9 is looked for in
  // the log.
  test::LogCapture logs;
  const auto verify =
      f.call(Method::Post, "/api/directories/bulk-verify", R"({"directory_ids":[1,9,1]})").json();
  // Repeated ids are not merged: folder 1 counts twice, giving 2+2 OK and 1+1 deleted. The failed
  // folder 9 adds nothing to the sums but is included in the 3 directories.
  EXPECT_EQ(verify["message"], "Verified 3 directories: 4 OK, 2 deleted, 0 offline");
  EXPECT_EQ(verify["results"][1],
            (nlohmann::json{{"directory_id", 9}, {"error", "Not found: Directory not found"}}));
  const auto repair =
      f.call(Method::Post, "/api/directories/bulk-repair", R"({"directory_ids":[9,4]})").json();
  EXPECT_EQ(repair["message"],
            "Repaired 1 directories: 3 OK, 1 fixed, 0 removed, 0 orphan thumbnails cleaned");
  // Unlike verify, repair leaves a failed folder out of both the results and the directory count,
  // so of 9 and 4 only 4 remains.
  EXPECT_EQ(repair["results"].size(), 1u);
  EXPECT_TRUE(logs.contains("[Repair] Directory 9 failed: Not found: Directory not found"));
  EXPECT_EQ(f.call(Method::Post, "/api/directories/bulk-repair",
                   R"({"directory_ids":[1],"library_id":"nope"})")
                .status,
            404);
}

TEST(OrphanThumbnails, DeletesOnlyWhatNoDatabaseNames) {
  DirectoryFixture f;
  auto& library = *f.server.state().libraries.primary();
  const fs::path thumbs = library.thumbnails_dir();
  fs::create_directories(thumbs);
  auto touch = [&](const std::string& name) { std::ofstream(thumbs / name) << "x"; };
  for (const char* name : {"aaaaaaaaaaaaaaaa.webp", "bbbbbbbbbbbbbbbb.webp",
                           "cccccccccccccccc.webp", "orphan.webp", "notes.txt", "x.WEBP"}) {
    touch(name);
  }
  // Only watched folders name pictures: a database file left by no folder names none.
  f.insert_row("id, path", "5, '/five'");
  f.insert_row("id, path", "6, '/six'");
  {
    // Database 7 has no watch_directories row, so its picture must not protect the "c" thumbnail.
    auto conn = (*library.directory_dbs.create_directory_pool(7))->get();
    ASSERT_TRUE(conn->get().exec(
        "INSERT INTO images (filename, file_hash) VALUES ('c', 'cccccccccccccccc')"));
  }
  {
    auto conn = (*library.directory_dbs.create_directory_pool(5))->get();
    // The stored hash is longer than the thumbnail's name: only its first 16 characters, the
    // sixteen a's, match the file.
    ASSERT_TRUE(conn->get().exec(
        "INSERT INTO images (filename, file_hash) VALUES ('a', 'aaaaaaaaaaaaaaaaXYZ')"));
  }
  f.exec("INSERT INTO images (filename, file_hash) VALUES ('b', 'bbbbbbbbbbbbbbbb')");
  // An hour ahead, so the files just written count as older than the run whatever the file
  // system's time resolution.
  const auto started = fs::file_time_type::clock::now() + std::chrono::hours(1);

  // A directory database that cannot be read keeps every file.
  {
    auto conn = (*library.directory_dbs.create_directory_pool(6))->get();
    ASSERT_TRUE(
        conn->get().exec("DROP TABLE image_tags; DROP TABLE image_files; DROP TABLE images"));
  }
  EXPECT_EQ(clean_orphan_thumbnails(library, started), 0);
  EXPECT_TRUE(fs::exists(thumbs / "orphan.webp"));
  // Without its row, folder 6 is no longer consulted. This must come before the next check, which
  // would otherwise return 0 because of the unreadable database and prove nothing about file
  // times.
  f.exec("DELETE FROM watch_directories WHERE id = 6");

  // Files written since the run began are left for the next run.
  EXPECT_EQ(clean_orphan_thumbnails(library, fs::file_time_type::min()), 0);

  // The two deleted files are "orphan" and "c". The .txt file and the upper-case .WEBP stay
  // although no picture names them.
  EXPECT_EQ(clean_orphan_thumbnails(library, started), 2);
  for (const char* kept :
       {"aaaaaaaaaaaaaaaa.webp", "bbbbbbbbbbbbbbbb.webp", "notes.txt", "x.WEBP"}) {
    EXPECT_TRUE(fs::exists(thumbs / kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(thumbs / "orphan.webp"));
  EXPECT_FALSE(fs::exists(thumbs / "cccccccccccccccc.webp"));
}

}  // namespace
}  // namespace varnica::routes::directories
