// kill -9 at random points of the real program's work: while a folder of pictures is imported
// (thumbnails, metadata tasks and a rescan), and while a migration copies directories into
// the main database. After every restart nothing may be lost, listed twice or half-written.
// VARNICA_KILL_TEST_FILES and VARNICA_KILL_TEST_KILLS raise the counts (the bench runs
// 2,000 files and 20 kills); the seed of a run is recorded and taken from
// VARNICA_KILL_TEST_SEED when set, so a failing run can be repeated.
#include "support/fault_fixture.hpp"
#include "support/image_fixture.hpp"
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int count_from_env(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::max(1, std::atoi(value)) : fallback;
}

class KillAnywhere : public ::testing::Test, protected test::ProgramSession {
 protected:
  void SetUp() override {
    const char* given = std::getenv("VARNICA_KILL_TEST_SEED");
    seed = given ? std::uint32_t(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    rng.seed(seed);
    RecordProperty("seed", std::to_string(seed));
  }

  std::int64_t listed_total(const std::string& filter = "") {
    return get("/api/images?per_page=1" + filter).value("total", std::int64_t{-1});
  }

  // A random moment of up to `most` milliseconds: the kill point, not a wait for a state.
  void pause_randomly(int most) {
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, most)(rng)));
  }

  // SIGKILL, then what is on disk must be whole before the program opens it again.
  void kill_and_check(const std::string& when) {
    program->send_signal(SIGKILL);
    EXPECT_EQ(program->wait(), 128 + SIGKILL) << when;
    for (const auto& d : test::damaged_databases(data.path(), scratch.path()))
      ADD_FAILURE() << when << ": " << d;
    for (const auto& b : test::broken_thumbnails(data.path())) ADD_FAILURE() << when << ": " << b;
  }

  // Every picture 0..count-1 listed exactly once in the directory; with `settled`, with its
  // prompt read and its thumbnail on disk.
  void expect_each_listed_once(std::int64_t directory_id, int count, bool settled,
                               const std::string& when) {
    const auto listed = test::listed_by_name(*this, directory_id);
    for (const auto& [name, items] : listed)
      EXPECT_EQ(items.size(), 1u) << when << ": " << name << " is listed " << items.size() << "x";
    if (!settled) return;
    EXPECT_EQ(listed.size(), std::size_t(count)) << when;
    const fs::path thumbnails = test::thumbnails_folder(data.path());
    for (int n = 0; n < count; ++n) {
      const auto it = listed.find(test::numbered_picture_name(n));
      if (it == listed.end()) {
        ADD_FAILURE() << when << ": " << test::numbered_picture_name(n) << " is not listed";
        continue;
      }
      const json& item = it->second.front();
      if (n % 2 == 0) {
        EXPECT_EQ(item["prompt"], test::kFaultPrompt + std::to_string(n)) << when << ": " << n;
        EXPECT_EQ(item["seed"], std::to_string(n)) << when << ": " << n;
      } else {
        EXPECT_TRUE(item["prompt"].is_null()) << when << ": " << n;
      }
      const std::string hash = item.value("file_hash", std::string());
      EXPECT_TRUE(fs::exists(thumbnails / (hash.substr(0, 16) + ".webp")))
          << when << ": no thumbnail for " << n;
    }
  }

  // The thumbnail temporaries in the thumbnails folder: a writer's unfinished file.
  std::vector<std::string> thumbnail_temporaries() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(test::thumbnails_folder(data.path()), ec)) {
      const std::string name = e.path().filename();
      if (name.ends_with(".tmp.webp")) names.push_back(name);
    }
    return names;
  }

  std::uint32_t seed = 0;
  std::mt19937 rng;
  test::TempDir media;
  test::TempDir work;
  test::TempDir scratch;
};

TEST_F(KillAnywhere, AnImportKilledAtRandomPointsLosesNothing) {
  const int files = count_from_env("VARNICA_KILL_TEST_FILES", 300);
  const int kills = count_from_env("VARNICA_KILL_TEST_KILLS", 6);
  SCOPED_TRACE("seed " + std::to_string(seed));
  test::write_numbered_pictures(media.path(), 0, files, work.path());

  // The kill points, as shares of the pictures listed when the kill comes.
  std::vector<double> shares(kills);
  for (double& s : shares) s = std::uniform_real_distribution<double>(0.0, 0.95)(rng);
  std::sort(shares.begin(), shares.end());

  start();
  const json added = post("/api/directories", {{"path", media.path().string()}, {"auto_tag", false}});
  const std::int64_t id = added.value("id", std::int64_t{0});
  const std::string in_directory = "&directory_id=" + std::to_string(id);
  for (int k = 0; k < kills; ++k) {
    const std::string when = "kill " + std::to_string(k + 1) + " of " + std::to_string(kills);
    if (k == kills / 2) {
      // A rescan of the folder while its import still runs, killed too.
      EXPECT_EQ(client.post("/api/directories/" + std::to_string(id) + "/scan", "{}").status, 200);
    }
    const auto target = std::int64_t(shares[k] * files);
    wait_until("the listing reaches " + std::to_string(target), [&] {
      return listed_total(in_directory) >= target || queue_idle();
    });
    pause_randomly(150);
    kill_and_check(when);
    // Recorded once (read from the files: paging through the list while the import inserts
    // rows would shift its pages).
    for (const auto& [path, count] : test::recorded_path_counts(data.path(), scratch.path()))
      EXPECT_EQ(count, 1) << when << ": " << path << " is recorded " << count << "x";
    if (k == kills - 1) {
      // Temporaries of both writers' shapes from a dead process, beside names the start-up
      // must leave alone: other shapes, and a link of the right shape (never followed).
      const fs::path folder = test::thumbnails_folder(data.path());
      fs::create_directories(folder);
      for (const char* name : {".0123456789abcdef.webp.999999-3.tmp.webp", ".thumbnail-999999-17.tmp.webp",
                               ".thumbnail-output-999999-18.tmp.webp", "keep.tmp.webp", ".thumbnail-x.tmp.webp"})
        test::write_file(folder / name, "RIFF");
      test::write_file(work / "outside.webp", "RIFF");
      fs::create_symlink(work / "outside.webp", folder / ".thumbnail-999999-19.tmp.webp");
    }
    start();
  }

  wait_until("the import completes after the last kill", [&] {
    return queue_idle() && listed_total(in_directory) == files;
  });
  // What the kills left was removed at the start; nothing is being written now.
  std::vector<std::string> left = thumbnail_temporaries();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".thumbnail-999999-19.tmp.webp", ".thumbnail-x.tmp.webp",
                                            "keep.tmp.webp"}));
  EXPECT_TRUE(fs::is_symlink(test::thumbnails_folder(data.path()) / ".thumbnail-999999-19.tmp.webp"));
  EXPECT_TRUE(fs::exists(work / "outside.webp"));
  expect_each_listed_once(id, files, true, "once the import completed");
  const json by_status = get("/api/library/queue")["by_status"];
  EXPECT_FALSE(by_status.contains("failed")) << by_status.dump();

  // A rescan of the unchanged folder changes nothing.
  EXPECT_EQ(client.post("/api/directories/" + std::to_string(id) + "/scan", "{}").status, 200);
  wait_until("the last rescan ends", [&] { return queue_idle(); });
  expect_each_listed_once(id, files, true, "after the last rescan");

  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  for (const auto& d : test::damaged_databases(data.path(), scratch.path())) ADD_FAILURE() << d;
  for (const auto& b : test::broken_thumbnails(data.path())) ADD_FAILURE() << b;
}

// The watcher's single-file import queues its metadata task after the row, so a kill can fall
// between the two. The next start queues the task of every row whose metadata was never read.
TEST_F(KillAnywhere, AMetadataTaskLostBetweenTheRowAndTheQueueRunsAtTheNextStart) {
  test::write_numbered_pictures(media.path(), 0, 4, work.path());
  start();
  const std::int64_t id = post("/api/directories", {{"path", media.path().string()}, {"auto_tag", false}})
                              .value("id", std::int64_t{0});
  wait_until("the import completes", [&] { return queue_idle() && listed_total() == 4; });
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait(), 0);
  {
    // What such a kill leaves: the row of picture 0 recorded, its metadata neither read nor queued.
    auto conn = test::open_database(data.path() / "directories" / (std::to_string(id) + ".db"));
    ASSERT_EQ(test::query_int(conn, "SELECT COUNT(*) FROM images WHERE metadata_read = 0"), 0);
    ASSERT_TRUE(conn.exec("UPDATE images SET prompt = NULL, seed = NULL, metadata_read = 0 "
                          "WHERE original_filename = 'p00000.png'"));
  }
  start();
  const auto prompt_of_picture_0 = [&] {
    const auto listed = test::listed_by_name(*this, id);
    const auto it = listed.find(test::numbered_picture_name(0));
    return it == listed.end() ? json() : it->second.front()["prompt"];
  };
  wait_until("picture 0's metadata is read", [&] { return queue_idle() && !prompt_of_picture_0().is_null(); });
  EXPECT_EQ(prompt_of_picture_0(), std::string(test::kFaultPrompt) + "0");
  program->send_signal(SIGTERM);
  ASSERT_EQ(program->wait(), 0);
  // The output is read in full once the program has ended.
  EXPECT_TRUE(std::any_of(program->lines().begin(), program->lines().end(), [](const std::string& l) {
    return l.find("[TaskQueue] Queued 1 metadata extraction(s) not yet read for directory #") != std::string::npos;
  })) << "the start did not queue the lost task";
  auto conn = test::open_database(data.path() / "directories" / (std::to_string(id) + ".db"));
  EXPECT_EQ(test::query_int(conn, "SELECT COUNT(*) FROM images WHERE metadata_read = 0"), 0);
}

TEST_F(KillAnywhere, AMigrationKilledMidwayLeavesEveryImageInADatabase) {
  constexpr int kDirectories = 4;
  constexpr int kPerDirectory = 60;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<fs::path> folders;
  for (int d = 0; d < kDirectories; ++d) {
    folders.push_back(media.path() / ("dir" + std::to_string(d)));
    test::write_numbered_pictures(folders.back(), d * kPerDirectory, kPerDirectory, work.path());
  }
  start();
  std::vector<std::int64_t> ids;
  for (const fs::path& folder : folders) {
    ids.push_back(post("/api/directories", {{"path", folder.string()}, {"auto_tag", false}})
                      .value("id", std::int64_t{0}));
  }
  constexpr int kImages = kDirectories * kPerDirectory;
  wait_until("the scans end", [&] { return queue_idle() && listed_total() == kImages; });

  std::set<std::string> every_path;
  for (const fs::path& folder : folders)
    for (const auto& entry : fs::directory_iterator(folder)) every_path.insert(entry.path().string());

  const auto status = [&] { return get("/api/settings/migration/status"); };
  int stopped_midway = 0;  // the kills that fell before the job's end, recorded with the run
  for (int round = 0; round < 3; ++round) {
    const std::string when = "migration kill " + std::to_string(round + 1);
    EXPECT_EQ(post("/api/settings/migration/start", {{"mode", "full"}, {"directory_ids", ids}})
                  .value("success", false),
              true)
        << when;
    // Killed once a random number of directories is copied, a moment later.
    const int copied = std::uniform_int_distribution<int>(0, kDirectories - 1)(rng);
    wait_until(when + ": directories copied", [&] {
      const json s = status();
      return s["status"] != "running" ||
             s.value("directories_completed", std::int64_t{0}) >= copied;
    });
    pause_randomly(30);
    kill_and_check(when);
    const bool completed = std::any_of(program->lines().begin(), program->lines().end(), [](const std::string& l) {
      return l.find("[Migration] Complete:") != std::string::npos;
    });

    // No image is in neither database.
    const std::set<std::string> recorded = test::recorded_paths(data.path(), scratch.path());
    for (const std::string& path : every_path)
      EXPECT_TRUE(recorded.contains(path)) << when << ": " << path << " is in no database";

    start();
    // A job is never running after a start: the killed one reports that it was stopped.
    const json after = status();
    // A kill between the job's last status change and its log line finds it ended too.
    if (completed || after["status"] == "idle") {
      EXPECT_EQ(after["status"], "idle") << when << ": " << after.dump();
    } else {
      ++stopped_midway;
      EXPECT_EQ(after["status"], "cancelled") << when << ": " << after.dump();
      EXPECT_EQ(after["errors"], json::array({"Migration stopped: the program ended before it completed. "
                                              "Start it again to finish"}))
          << when;
      EXPECT_EQ(after["directories_total"], kDirectories) << when << ": " << after.dump();
    }
    for (std::size_t d = 0; d < ids.size(); ++d)
      expect_each_listed_once(ids[d], 0, false, when + ", directory " + std::to_string(d));
    EXPECT_EQ(listed_total(), kImages) << when;
  }

  RecordProperty("stopped_midway", stopped_midway);

  // Run again to its end, the same work completes, and the sources can go.
  EXPECT_EQ(post("/api/settings/migration/start", {{"mode", "full"}, {"directory_ids", ids}})
                .value("success", false),
            true);
  wait_until("the last migration ends", [&] { return status()["status"] != "running"; });
  EXPECT_EQ(status()["status"], "completed") << status().dump();
  EXPECT_EQ(post("/api/settings/migration/delete-source", {{"mode", "full"}})["deleted"],
            kDirectories);
  EXPECT_EQ(listed_total(), kImages);
  for (std::size_t d = 0; d < ids.size(); ++d)
    EXPECT_EQ(listed_total("&directory_id=" + std::to_string(ids[d])), kPerDirectory);
  program->send_signal(SIGTERM);
  EXPECT_EQ(program->wait(), 0);
  for (const auto& d : test::damaged_databases(data.path(), scratch.path())) ADD_FAILURE() << d;
  EXPECT_EQ(test::recorded_paths(data.path(), scratch.path()), every_path);
}

}  // namespace
}  // namespace varnica
