// A full disk under the real program: its library and a watched folder live on a small
// tmpfs the test mounts and fills to the last byte. An import, an adjustment written back
// into the folder, a settings write and a migration must each fail with an error that names
// the lack of space, leave nothing half-written behind (every database whole, every
// thumbnail a whole WebP, the settings file and the picture as they were), and complete
// once the space is freed again.
#include "support/fault_fixture.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <thread>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The texts by which the system and SQLite tell a full disk.
bool names_lack_of_space(const std::string& text) {
  return text.find("No space left on device") != std::string::npos ||
         text.find("database or disk is full") != std::string::npos;
}

class DiskFull : public ::testing::Test, protected test::ProgramSession {
 protected:
  void TearDown() override {
    if (HasFailure() && program) {
      program->drain();
      const auto& lines = program->lines();
      for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
        std::cerr << "program: " << lines[i] << "\n";
    }
    if (program && program->running()) {
      program->send_signal(SIGKILL);
      program->wait();
    }
    program.reset();  // before the file system under it goes
  }

  std::int64_t add_directory(const fs::path& folder) {
    return post("/api/directories", {{"path", folder.string()}, {"auto_tag", false}})
        .value("id", std::int64_t{0});
  }
  std::int64_t listed_total(std::int64_t directory_id) {
    return get("/api/images?per_page=1&directory_id=" + std::to_string(directory_id))
        .value("total", std::int64_t{-1});
  }
  // The program's output since line `from`, and the errors of its failed tasks.
  std::string errors_since(std::size_t from) {
    program->drain();
    std::string text;
    for (std::size_t i = from; i < program->lines().size(); ++i) text += program->lines()[i] + "\n";
    const json failed = client.get("/api/library/queue/tasks?status=failed&limit=200").json();
    for (const json& t : failed.value("tasks", json::array()))
      text += t.value("error_message", std::string()) + "\n";
    return text;
  }
  // What must hold of the disk after every failure: whole databases and thumbnails, and no
  // temporary file left in the library or the folder.
  void expect_nothing_half_written(const std::string& when) {
    for (const auto& d : test::damaged_databases(data.path(), scratch.path()))
      ADD_FAILURE() << when << ": " << d;
    for (const auto& b : test::broken_thumbnails(data.path())) ADD_FAILURE() << when << ": " << b;
    for (const auto& entry : fs::recursive_directory_iterator(data.path())) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << when << ": left behind " << entry.path();
    }
  }

  // The library and the folder share one small file system.
  std::unique_ptr<test::ScopedMount> disk;
  test::TempDir work;
  test::TempDir scratch;
};

TEST_F(DiskFull, EachWriteFailsNamingTheSpaceLeavesNothingHalfWrittenAndCompletesLater) {
  disk = std::make_unique<test::ScopedMount>(data.path(), test::tmpfs_of("24m"));
  const fs::path pictures = data.path() / "pictures";
  const fs::path later = data.path() / "later";
  test::write_numbered_pictures(pictures, 0, 6, work.path());
  // Enough rows that a migration must grow the main database past any room its log has left.
  constexpr int kLater = 400;
  test::write_numbered_pictures(later, 100, kLater, work.path());
  start();
  const std::int64_t first = add_directory(pictures);
  wait_until("the first folder is imported", [&] { return queue_idle() && listed_total(first) == 6; });
  const json photo = get("/api/images?per_page=1&directory_id=" + std::to_string(first) +
                         "&filename=" + test::numbered_picture_name(1));
  ASSERT_EQ(photo.value("total", 0), 1) << photo.dump();
  const std::int64_t photo_id = photo["images"][0]["id"];
  const fs::path photo_file = pictures / test::numbered_picture_name(1);
  std::int64_t later_id = 0;

  const auto settings_file = [&] { return data.path() / "settings.json"; };
  post("/api/settings", {{"disk_full_probe", "before"}});
  const auto adjust = [&] {
    const std::string hash =
        get("/api/images/" + std::to_string(photo_id) + "?directory_id=" + std::to_string(first))
            .value("file_hash", std::string());
    return client.post("/api/images/" + std::to_string(photo_id) + "/adjust?directory_id=" +
                           std::to_string(first) + "&library_id=primary",
                       json{{"brightness", 12}, {"contrast", 5}, {"gamma", 3},
                            {"expected_file_hash", hash}}
                           .dump());
  };
  const auto migration_status = [&] { return get("/api/settings/migration/status"); };

  struct Case {
    std::string name;
    // Runs before the disk is filled.
    std::function<void()> prepare;
    // Runs the work on the full disk; gives the text in which the failure must be named.
    std::function<std::string()> fail;
    // What the failed attempt must have left as it was.
    std::function<void()> unchanged;
    // Runs the same work again once the space is freed, and checks it completed.
    std::function<void()> complete;
  };
  std::string settings_before;
  std::string photo_before;
  const std::vector<Case> cases = {
      {"import of a folder",
       // The folder is added while there is room; its scan runs on the full disk.
       [&] {
         post("/api/library/queue/pause", json::object());
         later_id = add_directory(later);
       },
       [&] {
         const std::size_t from = program->lines().size();
         post("/api/library/queue/resume", json::object());
         // The queue cannot even claim the scan: it stays queued, and the workers say why.
         wait_until("the import names the lack of space",
                    [&] { return names_lack_of_space(errors_since(from)); });
         return errors_since(from);
       },
       [&] { EXPECT_LT(listed_total(later_id), kLater); },
       [&] {
         wait_until("the import completes",
                    [&] { return queue_idle() && listed_total(later_id) == kLater; });
         const fs::path thumbnails = test::thumbnails_folder(data.path());
         for (const auto& [name, items] : test::listed_by_name(*this, later_id)) {
           EXPECT_EQ(items.size(), 1u) << name;
           const std::string hash = items.front().value("file_hash", std::string());
           EXPECT_TRUE(fs::exists(thumbnails / (hash.substr(0, 16) + ".webp"))) << name;
         }
       }},
      {"adjustment written back", [] {},
       [&] {
         photo_before = test::read_file(photo_file);
         const auto answer = adjust();
         EXPECT_NE(answer.status, 200) << answer.body;
         return answer.body;
       },
       [&] { EXPECT_EQ(test::read_file(photo_file), photo_before) << "the picture changed"; },
       [&] {
         const auto answer = adjust();
         EXPECT_EQ(answer.status, 200) << answer.body;
         EXPECT_NE(test::read_file(photo_file), photo_before);
         test::read_image(photo_file);
       }},
      {"settings write", [] {},
       [&] {
         settings_before = test::read_file(settings_file());
         const auto answer = client.post("/api/settings", json{{"disk_full_probe", "during"},
                                                               {"padding", std::string(8192, 'x')}}
                                                              .dump());
         EXPECT_NE(answer.status, 200) << answer.body;
         return answer.body;
       },
       [&] {
         EXPECT_EQ(test::read_file(settings_file()), settings_before);
         EXPECT_EQ(get("/api/settings").value("disk_full_probe", std::string()), "before");
       },
       [&] {
         post("/api/settings", {{"disk_full_probe", "after"}, {"padding", std::string(8192, 'x')}});
         EXPECT_EQ(json::parse(test::read_file(settings_file())).value("disk_full_probe", ""),
                   "after");
       }},
      {"migration into the main database",
       // A clean stop empties the main database's log, so the copy must grow a file: a log
       // that still had room from earlier writes would take it without a new byte of disk.
       [&] { restart(); },
       [&] {
         const std::size_t from = program->lines().size();
         EXPECT_EQ(post("/api/settings/migration/start",
                        {{"mode", "full"}, {"directory_ids", {first, later_id}}})
                       .value("success", false),
                   true);
         wait_until("the migration ends",
                    [&] { return migration_status()["status"] != "running"; });
         const json status = migration_status();
         EXPECT_EQ(status["status"], "failed") << status.dump();
         return status.dump() + "\n" + errors_since(from);
       },
       [&] {
         EXPECT_EQ(get("/api/settings/migration")["current_mode"], "per_directory");
         EXPECT_EQ(listed_total(first), 6);
         EXPECT_EQ(listed_total(later_id), kLater);
       },
       [&] {
         EXPECT_EQ(post("/api/settings/migration/start",
                        {{"mode", "full"}, {"directory_ids", {first, later_id}}})
                       .value("success", false),
                   true);
         wait_until("the migration ends",
                    [&] { return migration_status()["status"] != "running"; });
         EXPECT_EQ(migration_status()["status"], "completed") << migration_status().dump();
         EXPECT_EQ(post("/api/settings/migration/delete-source", {{"mode", "full"}})["deleted"], 2);
         EXPECT_EQ(get("/api/images?per_page=1").value("total", 0), 6 + kLater);
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const fs::path filler = test::fill_file_system(data.path());
    const std::string error = c.fail();
    EXPECT_TRUE(names_lack_of_space(error)) << "the failure does not name the lack of space:\n"
                                            << error;
    c.unchanged();
    expect_nothing_half_written("on the full disk");
    fs::remove(filler);
    c.complete();
    expect_nothing_half_written("after the space came back");
  }

  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  expect_nothing_half_written("after the stop");
}

// The library on a small tmpfs that fills while a folder (elsewhere) is imported, so the
// queue's own writes, claims and recorded outcomes, fail with the rest. Once the tmpfs is
// enlarged the queue recovers by itself, without a restart: every picture gets its thumbnail
// and no task is left waiting or "processing". The databases stay whole, and the failures
// are logged once a burst, not once a poll.
TEST_F(DiskFull, AQueueThatRanOutOfSpaceMidImportRecoversOnceThereIsRoomWithoutARestart) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  disk = std::make_unique<test::ScopedMount>(data.path(), test::tmpfs_of("24m"));
  const fs::path pictures = work.path() / "pictures";
  constexpr int kFiles = 120;
  test::write_numbered_pictures(pictures, 0, kFiles, work.path());
  env.emplace_back("VARNICA_TASK_RETRY_MAX_MS", "1000");
  start();
  post("/api/library/queue/pause", json::object());
  const std::int64_t id = add_directory(pictures);

  // Room for a few imports only: the scan runs out of it part way.
  const fs::path filler = test::fill_file_system(data.path());
  fs::resize_file(filler, fs::file_size(filler) - 96 * 1024);
  const std::size_t from = program->lines().size();
  post("/api/library/queue/resume", json::object());
  wait_until("the import runs out of space",
             [&] { return names_lack_of_space(errors_since(from)); });
  // A while on the full disk: a dozen polls of the workers at the back-off used here.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_LT(listed_total(id), kFiles);
  expect_nothing_half_written("on the full disk");
  program->drain();
  int queue_lines = 0;
  for (std::size_t i = from; i < program->lines().size(); ++i) {
    const std::string& line = program->lines()[i];
    if (line.find("[TaskQueue]") != std::string::npos && names_lack_of_space(line)) ++queue_lines;
  }
  EXPECT_LE(queue_lines, 6) << errors_since(from);

  disk->remount("size=64m");
  const fs::path thumbnails = test::thumbnails_folder(data.path());
  wait_until("every picture has its thumbnail", [&] {
    if (!queue_idle() || listed_total(id) != kFiles) return false;
    for (const auto& [name, items] : test::listed_by_name(*this, id)) {
      const std::string hash = items.front().value("file_hash", std::string());
      if (items.size() != 1 || !fs::exists(thumbnails / (hash.substr(0, 16) + ".webp")))
        return false;
    }
    return true;
  });
  const json processing = get("/api/library/queue/tasks?status=processing&limit=10");
  EXPECT_EQ(processing.value("tasks", json::array()).size(), 0u) << processing.dump();
  const json failed = get("/api/library/queue/tasks?status=failed&limit=10");
  EXPECT_EQ(failed.value("tasks", json::array()).size(), 0u) << failed.dump();
  expect_nothing_half_written("after the tmpfs was enlarged");
  fs::remove(filler);

  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
}

}  // namespace
}  // namespace varnica
