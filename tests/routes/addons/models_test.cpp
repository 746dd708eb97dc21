/*
 * Drives the model download routes over a real server, with a fake model host standing in for the
 * download source. The host answers a request with text that names the requested path, so the
 * saved file shows which path was fetched. The routes hand their download to a callback that runs
 * it on a thread kept in the test, and the test joins that thread before it reads the progress and
 * looks at the disk.
 */
#include "routes/addons/models.hpp"

#include "addons/models.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace varnica::routes::addons {
namespace {

namespace fs = std::filesystem;
using test::FakeUpstream;

TEST(ModelRoutes, DownloadVitV3FromTheModelHostThroughTheApi) {
  FakeUpstream host([](const test::RecordedRequest& r) {
    return FakeUpstream::response(200, "bytes of " + r.target);
  });
  test::TempDir data;
  auto downloads =
      std::make_shared<varnica::addons::ModelDownloads>(varnica::addons::ModelDownloadsOptions{
          data.path(), varnica::addons::model_table(host.base_url())});
  // Declared before the server, so it outlives it. The joiner matters when an ASSERT returns
  // early: destroying a std::thread that is still joinable ends the process.
  std::vector<std::thread> jobs;
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads) t.join();
    }
  } joiner{jobs};
  http::Router router;
  register_model_routes(router, downloads,
                        [&jobs](std::function<void()> job) { jobs.emplace_back(std::move(job)); });
  test::TestServer server(std::move(router));
  test::HttpClient client(server.port());

  const auto listed = client.get("/api/settings/models");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json()["models"].size(), 4u);

  // Names are matched with their case: "VIT-V3" is unknown, while "vit-v3" below starts a
  // download.
  EXPECT_EQ(client.post("/api/settings/models/download", R"({"model_name":"VIT-V3"})").json(),
            (nlohmann::json{{"detail", "Unknown model 'VIT-V3'"}}));
  EXPECT_EQ(client.post("/api/settings/models/download", R"({})").status, 422);
  EXPECT_EQ(client.get("/api/settings/models/nope/progress").status, 400);

  const auto started = client.post("/api/settings/models/download", R"({"model_name":"vit-v3"})");
  EXPECT_EQ(started.json(), (nlohmann::json{{"model_name", "vit-v3"}, {"status", "downloading"}}));
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0].join();
  // The joined thread has to leave the vector, because Joiner would join it a second time and
  // std::thread::join throws on a thread that is not joinable.
  jobs.clear();
  const auto done = client.get("/api/settings/models/vit-v3/progress").json();
  EXPECT_EQ(done["status"], "downloaded");
  EXPECT_EQ(done["on_disk"], true);
  const fs::path dir = data.path() / "models" / "tagger" / "vit-v3";
  // The body is "bytes of " (9 characters) plus the path (53), so a right download is 62 bytes
  // long.
  EXPECT_EQ(fs::file_size(dir / "model.onnx"),
            std::string("bytes of /SmilingWolf/wd-vit-tagger-v3/resolve/main/model.onnx").size());
  EXPECT_TRUE(fs::is_regular_file(dir / "selected_tags.csv"));
}

}  // namespace
}  // namespace varnica::routes::addons
