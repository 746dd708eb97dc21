// A tag-file import through the real program, started with a soft open-file limit of 1,024,
// over a library of 1,000 directory databases: the recount locks every one of them at once,
// which only works because the program raises its limit to the hard one at start.
#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "db/sqlite.hpp"
#include "support/http_client.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include <sys/resource.h>

namespace varnica {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kDirectories = 1000;

TEST(Wd14Program, ImportsOverAThousandDirectoryDatabasesFromALowSoftFileLimit) {
  test::TempDir home, data, media;
  {
    // Every directory database is a copy of one made by the program's own schema code.
    test::TempDir scratch;
    {
      db::DirectoryDbCache cache(scratch.path());
      ASSERT_TRUE(cache.create_directory_pool(1));
    }
    auto lib = db::create_library(data.path(), "Local Library");
    ASSERT_TRUE(lib);
    auto main = (*lib)->pool->get();
    ASSERT_TRUE(main);
    ASSERT_TRUE((*main)->exec("BEGIN"));
    const fs::path dbs = (*lib)->directory_dbs.directories_dir();
    for (int d = 1; d <= kDirectories; ++d) {
      const fs::path folder = media.path() / ("d" + std::to_string(d));
      fs::create_directory(folder);
      std::ofstream(folder / "p.png") << "pixels";
      std::ofstream(folder / "p.txt") << "shared, own_" << d;
      // Disabled, so the watcher leaves the thousand folders alone.
      ASSERT_TRUE(
          (*main)->execute("INSERT INTO watch_directories (id, path, enabled) VALUES (?1, ?2, 0)",
                           d, folder.string()));
      const fs::path file = db::directory_db_path(dbs, d);
      fs::copy_file(db::directory_db_path(scratch.path() / db::kDirectoriesFolderName, 1), file);
      auto conn = db::Connection::open(file);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(
          conn->execute("INSERT INTO images (id, filename, file_hash) VALUES (1, 'p.png', ?1)",
                        "h" + std::to_string(d)));
      ASSERT_TRUE(conn->execute("INSERT INTO image_files (image_id, original_path) VALUES (1, ?1)",
                                (folder / "p.png").string()));
    }
    ASSERT_TRUE((*main)->exec("COMMIT"));
  }

  const std::uint16_t port = test::free_loopback_port();
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::optional<test::ProgramRun> run;
  try {
    run.emplace(std::vector<std::string>{"--headless"},
                test::isolated_env(home.path(), data.path(), port));
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  run->wait_for_listening(port);

  test::HttpClient client(port);
  ASSERT_EQ(
      client.post("/api/addons/wd14-sidecar/install", R"({"accepted_license": false})").status,
      200);
  json selections = json::array();
  for (int d = kDirectories - 9; d <= kDirectories; ++d)
    selections.push_back({{"library_id", "primary"}, {"directory_id", d}});
  const auto answer =
      client.post("/api/settings/wd14-sidecar/import", json{{"directories", selections}}.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json summary = answer.json().at("summary");
  EXPECT_EQ(summary.at("media_candidates"), 10);
  EXPECT_EQ(summary.at("sidecars_succeeded"), 10) << answer.body.substr(0, 2000);
  EXPECT_EQ(summary.at("tags_added"), 20);

  const json tags = client.get("/api/tags?per_page=100").json();
  std::int64_t shared = -1;
  for (const auto& t : tags.value("tags", json::array())) {
    if (t.value("name", "") == "shared") shared = t.value("post_count", -1);
  }
  EXPECT_EQ(shared, 10);
}

}  // namespace
}  // namespace varnica
