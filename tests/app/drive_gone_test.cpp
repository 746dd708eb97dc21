// A watched folder on a drive that goes away while its import runs (the mount taken away at
// once, files open or not), then comes back with the same files. What was imported stays
// recorded, as offline, never forgotten; once the drive is back every file is listed once and
// available again.
#include "platform/process.hpp"
#include "support/fault_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DriveGone : public ::testing::Test, protected test::ProgramSession {
 protected:
  void TearDown() override {
    if (program && program->running()) {
      program->send_signal(SIGKILL);
      program->wait();
    }
    program.reset();
  }
  std::int64_t listed_total() {
    return get("/api/images?per_page=1&directory_id=" + std::to_string(id))
        .value("total", std::int64_t{-1});
  }
  // How many listed files have each file_status.
  std::map<std::string, int> statuses() {
    std::map<std::string, int> out;
    for (const auto& [name, items] : test::listed_by_name(*this, id)) {
      for (const json& item : items) ++out[item.value("file_status", std::string("?"))];
    }
    return out;
  }
  json verify() {
    return post("/api/directories/bulk-verify", {{"directory_ids", {id}}});
  }

  test::TempDir backing;  // the drive's own file system
  test::TempDir drive;    // where it is plugged in
  test::TempDir work;
  std::int64_t id = 0;
};

TEST_F(DriveGone, FilesOfAnAbsentDriveStayRecordedOfflineAndComeBackWithIt) {
  constexpr int kFiles = 400;
  test::ScopedMount disk(backing.path(), test::tmpfs_of("64m"));
  test::write_numbered_pictures(backing.path() / "Pictures", 0, kFiles, work.path());
  auto plugged = std::make_unique<test::ScopedMount>(drive.path(), "--bind '" +
                                                                       backing.path().string() + "'");
  const fs::path folder = drive.path() / "Pictures";

  start();
  id = post("/api/directories", {{"path", folder.string()}, {"auto_tag", false}})
           .value("id", std::int64_t{0});
  wait_until("the import is under way", [&] { return listed_total() >= 40 || queue_idle(); });
  plugged->unmount();
  wait_until("the queue settles without the drive", [&] { return queue_idle(); });
  const std::int64_t recorded = listed_total();
  ASSERT_GT(recorded, 0);
  RecordProperty("recorded_when_the_drive_went", int(recorded));

  // Neither a verification nor a rescan nor a restart forgets a file of the absent drive.
  const json verified = verify();
  EXPECT_EQ(verified["totals"].value("deleted", -1), 0) << verified.dump();
  const auto refused = client.post("/api/directories/" + std::to_string(id) + "/scan", "{}");
  EXPECT_EQ(refused.status, 400) << refused.body;  // the folder is not there to scan
  wait_until("the queue settles", [&] { return queue_idle(); });
  restart();
  wait_until("the queue settles after the restart", [&] { return queue_idle(); });
  EXPECT_EQ(listed_total(), recorded);
  EXPECT_EQ(statuses(), (std::map<std::string, int>{{"drive_offline", int(recorded)}}));

  // The drive comes back: its files are available again and the import completes.
  plugged->mount();
  EXPECT_EQ(client.post("/api/directories/" + std::to_string(id) + "/scan", "{}").status, 200);
  wait_until("the import completes with the drive back",
             [&] { return queue_idle() && listed_total() == kFiles; });
  verify();
  const auto listed = test::listed_by_name(*this, id);
  EXPECT_EQ(listed.size(), std::size_t(kFiles));
  for (const auto& [name, items] : listed) EXPECT_EQ(items.size(), 1u) << name;
  EXPECT_EQ(statuses(), (std::map<std::string, int>{{"available", kFiles}}));

  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  program.reset();
}

// Runs one statement with the sqlite3 program (the running program may hold the database);
// its output.
std::string sql(const fs::path& database, const std::string& statement) {
  platform::ProcessOptions o;
  o.stdout_mode = platform::OutputMode::Capture;
  auto r =
      platform::run_process("sqlite3", {"-cmd", ".timeout 10000", database.string(), statement}, o);
  EXPECT_TRUE(r && r->succeeded()) << statement;
  return r ? r->stdout_bytes : std::string();
}

// A watched folder that is the root of a drive: unplugged, it leaves its mount point behind,
// empty. No step may read that as every file deleted, neither while the program saw the drive
// go nor after a start without it; once it is back every picture is there with its id and tags.
TEST_F(DriveGone, NoStepForgetsTheFilesOfAnUnpluggedDriveWhoseEmptyMountPointStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  constexpr int kFiles = 8;
  test::ScopedMount disk(drive.path(), test::tmpfs_of("16m"));
  test::write_numbered_pictures(drive.path(), 0, kFiles, work.path());
  start();
  id = post("/api/directories", {{"path", drive.path().string()}, {"auto_tag", false}})
           .value("id", std::int64_t{0});
  wait_until("the drive is imported", [&] { return queue_idle() && listed_total() == kFiles; });

  const fs::path main_db = data.path() / "library.db";
  fs::path directory_db;
  for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
    if (entry.path().filename() == std::to_string(id) + ".db") directory_db = entry.path();
  }
  ASSERT_FALSE(directory_db.empty());
  const std::string tag_id =
      sql(main_db,
          "INSERT INTO tags (name, category, post_count) VALUES ('kept_tag', 'general', 1) "
          "RETURNING id");
  sql(directory_db, "INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) SELECT id, " +
                        tag_id + ", NULL, 1 FROM images");
  // Each listed file's image id and tag names.
  const auto snapshot = [&] {
    std::map<std::string, std::pair<std::int64_t, std::vector<std::string>>> out;
    for (const auto& [name, items] : test::listed_by_name(*this, id)) {
      const std::int64_t image_id = items.front().value("id", std::int64_t{0});
      std::vector<std::string> tags;
      const json detail =
          get("/api/images/" + std::to_string(image_id) + "?directory_id=" + std::to_string(id));
      for (const json& tag : detail.value("tags", json::array()))
        tags.push_back(tag.value("name", ""));
      out[name] = {image_id, tags};
    }
    return out;
  };
  const auto before = snapshot();
  ASSERT_EQ(before.size(), std::size_t(kFiles));
  ASSERT_EQ(before.begin()->second.second, std::vector<std::string>{"kept_tag"});

  // A folder registered before the mount point was recorded gets it at the next start.
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait(), 0);
  sql(main_db, "UPDATE watch_directories SET mount_point = NULL");
  start();
  // The start-up worker records it after the server already answers.
  wait_until("the mount point is recorded again", [&] {
    return sql(main_db, "SELECT mount_point FROM watch_directories") ==
           drive.path().string() + "\n";
  });

  disk.unmount();
  ASSERT_TRUE(fs::is_directory(drive.path()) && fs::is_empty(drive.path()));
  const std::string directory = "/api/directories/" + std::to_string(id);
  const auto nothing_forgotten = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const std::string step : {"/repair", "/prune", "/clean-deleted"}) {
      const auto answer = client.post(directory + step, "{}");
      EXPECT_EQ(answer.status, 400) << step << ": " << answer.body;
    }
    const json repaired = post("/api/directories/bulk-repair", {{"directory_ids", {id}}});
    EXPECT_EQ(repaired["results"], json::array()) << repaired.dump();
    EXPECT_EQ(verify()["totals"].value("deleted", -1), 0);
    EXPECT_EQ(post("/api/library/clean-missing", json::object()).value("removed", -1), 0);
    const auto reported = client.post(
        "/api/library/file-missing",
        json{{"file_path", (drive.path() / test::numbered_picture_name(0)).string()}}.dump());
    EXPECT_EQ(reported.body.find("\"marked_missing\":true"), std::string::npos) << reported.body;
    // Asking for the size of a file of the absent drive does not mark it missing.
    const auto sized = client.get(
        "/api/settings/util/dimensions?file_path=" +
        (drive.path() / test::numbered_picture_name(1)).string());
    EXPECT_EQ(sized.status, 400) << sized.body;
    wait_until("the queue settles", [&] { return queue_idle(); });
    EXPECT_EQ(snapshot(), before);
  };
  nothing_forgotten("the drive just unplugged");
  restart();
  nothing_forgotten("started without the drive");

  disk.mount();
  EXPECT_EQ(snapshot(), before);
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  program.reset();
}

// A second library on a drive that goes while the program runs, leaving its mount point behind,
// empty: the running program, its stop and the next start write nothing there (no database, no
// thumbnail, no settings); the library is listed unmounted and cannot be mounted until its
// folder is back, and then mounts as before, with its own uuid and pictures.
TEST_F(DriveGone, ALibraryWhoseFolderWentStaysUnmountedAndNothingIsWrittenThere) {
  constexpr int kFiles = 4;
  const fs::path root = drive.path() / "Second";
  const fs::path unplugged = drive.path() / "Second.unplugged";
  const fs::path folder = backing.path() / "Pictures";
  test::write_numbered_pictures(folder, 0, kFiles, work.path());
  start();
  const std::string uuid =
      post("/api/libraries", {{"path", root.string()}, {"name", "Second"}, {"create_new", true}})
          .value("uuid", "");
  ASSERT_FALSE(uuid.empty());
  id = post("/api/directories",
            {{"path", folder.string()}, {"auto_tag", false}, {"library_id", uuid}})
           .value("id", std::int64_t{0});
  const std::string in_library = "&library_id=" + uuid;
  const auto listed = [&] {
    return get("/api/images?per_page=1&directory_id=" + std::to_string(id) + in_library)
        .value("total", std::int64_t{-1});
  };
  wait_until("the second library's folder is imported",
             [&] { return queue_idle() && listed() == kFiles; });

  fs::rename(root, unplugged);
  fs::create_directory(root);
  // New pictures to import while the library's folder is gone: no thumbnail of theirs lands in
  // the empty folder, and no request there makes a database of it.
  test::write_numbered_pictures(folder, kFiles, 2, work.path());
  client.post("/api/directories/" + std::to_string(id) + "/scan?library_id=" + uuid, "{}");
  wait_until("the queue settles", [&] { return queue_idle(); });
  for (int i = 0; i < 12; ++i) client.get("/api/directories?library_id=" + uuid);
  EXPECT_TRUE(fs::is_empty(root));

  restart();
  EXPECT_TRUE(fs::is_empty(root)) << "the stop wrote into the empty folder";
  const std::string skipped = "[Libraries] Skipping auto-mount for 'Second' at " + root.string() +
                              ": library.db is unavailable";
  wait_until("the start-up passes over the library", [&] {
    const auto& lines = program->lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(skipped) != std::string::npos;
    });
  });
  const auto entries = [&] {
    std::map<std::string, bool> mounted;
    const json libraries = get("/api/libraries");
    for (const json& e : libraries["libraries"])
      mounted[e.value("uuid", "")] = e.value("mounted", false);
    return mounted;
  };
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_FALSE(entries()[uuid]);
  const auto refused = client.post("/api/libraries/" + uuid + "/mount", "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json().value("detail", ""),
            "Library database is unavailable at: " + root.string());
  EXPECT_TRUE(fs::is_empty(root));

  // The drive is back.
  fs::remove(root);
  fs::rename(unplugged, root);
  EXPECT_EQ(post("/api/libraries/" + uuid + "/mount", json::object()).value("message", ""),
            "Library 'Second' mounted");
  EXPECT_TRUE(entries()[uuid]);
  EXPECT_GE(listed(), kFiles);
  EXPECT_EQ(client.post("/api/directories/" + std::to_string(id) + "/scan?library_id=" + uuid, "{}")
                .status,
            200);
  wait_until("the pictures added meanwhile are imported",
             [&] { return queue_idle() && listed() == kFiles + 2; });
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  program.reset();
}

}  // namespace
}  // namespace varnica
