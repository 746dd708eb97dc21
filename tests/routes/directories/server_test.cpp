// The directory routes as the program's own router serves them.
#include "app/state.hpp"
#include "db/library.hpp"
#include "support/app_test_server.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::directories {
namespace {

// Checks that fixed path segments such as "parents" and "bulk-verify" are not taken for a folder
// id, and that the routes reach working services rather than stubs.
TEST(DirectoryRoutesServed, LiteralPathsAndWiredServices) {
  test::AppTestServer server;
  auto client = server.client();
  {
    auto conn = server.state().libraries.primary()->pool->get();
    ASSERT_TRUE(conn->get().exec(
        "INSERT INTO watch_directories (path, parent_path) VALUES ('/p/a', '/p')"));
    // Folder 1 gets a directory database with no pictures in it, which is why its verify counts
    // below are all zero.
    ASSERT_TRUE(server.state().libraries.primary()->directory_dbs.create_directory_pool(1));
  }
  EXPECT_EQ(client.get("/api/directories/parents").json()["parents"][0]["path"], "/p");
  EXPECT_EQ(client.get("/api/directories/1").json()["path"], "/p/a");

  const auto verify =
      client.post("/api/directories/bulk-verify", R"({"directory_ids":[1,2]})").json();
  EXPECT_EQ(verify["results"][0],
            (nlohmann::json{{"deleted", 0}, {"directory_id", 1}, {"drive_offline", 0},
                            {"verified", 0}}));
  // Folder 2 does not exist yet, so this has to run before the add below, which creates the folder
  // that the later scan request addresses as 2.
  EXPECT_EQ(verify["results"][1]["error"], "Not found: Directory not found");

  // Adding queues the first scan in the real task queue.
  const auto add = client.post("/api/directories", R"({"path":")" + server.data_dir().string() + R"(/thumbnails"})");
  ASSERT_EQ(add.status, 200) << add.body;
  {
    auto conn = server.state().libraries.primary()->pool->get();
    auto n = conn->get().query_value<std::int64_t>(
        "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory'");
    // A null count falls back to 0, so it fails the comparison instead of being read as a value.
    EXPECT_EQ(n->value_or(0), 1);
  }
  const auto scan = client.post("/api/directories/2/scan", "", "");
  EXPECT_EQ(scan.json()["task_id"], nullptr);  // the first scan still waits
  // One folder was inserted by SQL and one added through the route.
  EXPECT_EQ(client.get("/api/directories").json()["directories"].size(), 2u);
}

}  // namespace
}  // namespace varnica::routes::directories
