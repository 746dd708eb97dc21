// The exempt settings routes as a peer on the public zone reaches them once a port is open:
// their writes want a bearer token there and change nothing without one.
#include "app/settings.hpp"
#include "app/state.hpp"
#include "services/transcode/manager.hpp"
#include "support/app_test_server.hpp"
#include "support/media_clips.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::test {
namespace {

using nlohmann::json;

const HeaderList kStranger = {{AppTestServer::kTestPeerHeader, "203.0.113.5"}};

class PublicZone : public ::testing::Test {
 protected:
  PublicZone() : server_(options()) {}
  AppTestServer::Options options() {
    auto o = AppTestServer::with_peer_header();
    o.configure = [this](app::AppState& state) {
      services::transcode::TranscodeOptions t;
      t.temp_root = temp_.path();
      t.caps = services::transcode::EncoderCaps{};
      state.transcodes = std::make_shared<services::transcode::TranscodeManager>(t);
    };
    return o;
  }
  void SetUp() override {
    auto conn = server_.state().libraries.primary()->pool->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().execute(
        "INSERT INTO watch_directories (path, lan_visible, public_access) VALUES (?1, 1, 1)",
        clip_.parent_path().string()));
  }
  // A public-level account with the given write right, logged in from the public zone.
  HeaderList with_token(const std::string& name, bool can_write) {
    http_.post("/api/users", json{{"username", name},
                                  {"password", "Secret123"},
                                  {"access_level", "public"},
                                  {"can_write", can_write}}
                                 .dump());
    const auto login =
        http_.post("/api/users/login", json{{"username", name}, {"password", "Secret123"}}.dump(),
                   "application/json", kStranger);
    EXPECT_EQ(login.status, 200) << login.body;
    HeaderList headers = kStranger;
    headers.push_back({"authorization", "Bearer " + login.json()["token"].get<std::string>()});
    return headers;
  }
  HttpResponse post(const std::string& target, const std::string& body, const HeaderList& who) {
    return http_.post(target, body, "application/json", who);
  }
  std::string settings_text() const { return app::load_settings_file(server_.data_dir()).dump(); }

  const std::filesystem::path clip_ = media_clip(Clip::H264At24);
  TempDir temp_;
  AppTestServer server_;
  HttpClient http_ = server_.client();
};

TEST_F(PublicZone, ExemptSettingsWritesWantAToken) {
  const std::string play = json{{"file_path", clip_.string()}}.dump();
  const std::string settings_before = settings_text();

  EXPECT_EQ(post("/api/settings/family-mode/lock", "{}", kStranger).status, 401);
  EXPECT_EQ(post("/api/settings/transcode/play", play, kStranger).status, 401);
  EXPECT_EQ(post("/api/settings/svp/play", play, kStranger).status, 401);
  EXPECT_EQ(post("/api/settings/saved-searches", R"({"name":"n","filters":{}})", kStranger).status,
            401);
  EXPECT_FALSE(server_.state().family_mode_locked.load());
  EXPECT_TRUE(std::filesystem::is_empty(temp_.path())) << "a transcode was started";
  EXPECT_EQ(settings_text(), settings_before);
  // Reading stays open to it.
  EXPECT_EQ(http_.get("/api/settings/saved-searches", kStranger).status, 200);
  EXPECT_EQ(http_.get("/api/settings/family-mode", kStranger).status, 200);

  // A read-only token is refused as read-only, but it may share what it can read.
  const HeaderList reader = with_token("reader", false);
  EXPECT_EQ(post("/api/settings/family-mode/lock", "{}", reader).status, 403);
  EXPECT_FALSE(server_.state().family_mode_locked.load());
  auto pool = server_.state().libraries.primary()->directory_dbs.create_directory_pool(1);
  ASSERT_TRUE(pool);
  auto conn = (*pool)->get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute(
      "INSERT INTO images (id, filename, file_hash) VALUES (7, 'clip.mp4', '00000000000000a1')"));
  EXPECT_EQ(post("/api/share/create", R"({"image_id":7,"directory_id":1})", kStranger).status, 401);
  const auto shared = post("/api/share/create", R"({"image_id":7,"directory_id":1})", reader);
  EXPECT_EQ(shared.status, 200) << shared.body;
  EXPECT_TRUE(shared.json()["share_url"].get<std::string>().starts_with("/share/"));

  const HeaderList writer = with_token("writer", true);
  EXPECT_EQ(post("/api/settings/family-mode/lock", "{}", writer).status, 200);
  EXPECT_TRUE(server_.state().family_mode_locked.load());
  auto played = post("/api/settings/transcode/play", play, writer);
  EXPECT_EQ(played.status, 200) << played.body;
  EXPECT_EQ(post("/api/settings/transcode/stop", "", writer).status, 200);
  // The SVP route's own checks answer: the gate let it through (its sidecar is not installed).
  auto svp = post("/api/settings/svp/play", R"({"file_path":"/etc/hostname"})", writer);
  EXPECT_EQ(svp.status, 403);
  EXPECT_EQ(svp.json()["detail"], "Path is not within a watched directory");
  EXPECT_EQ(post("/api/settings/saved-searches", R"({"name":"n","filters":{}})", writer).status,
            200);
  EXPECT_EQ(app::load_settings_file(server_.data_dir())["saved_searches"].size(), 1u);
}

// Outside this machine a path that does not exist and one outside the watched folders get the
// same answer, so no caller learns what the host's disks hold.
TEST_F(PublicZone, MissingAndUnwatchedPathsLookTheSame) {
  const HeaderList lan = {{AppTestServer::kTestPeerHeader, "192.168.1.30"}};
  const std::string outside = "/etc/hostname";
  const std::string missing = "/etc/no-such-file-here";
  for (const std::string& path : {outside, missing}) {
    SCOPED_TRACE(path);
    const std::string body = json{{"file_path", path}}.dump();
    for (const char* route : {"/api/settings/transcode/play", "/api/settings/video-info"}) {
      const auto r = post(route, body, lan);
      EXPECT_EQ(r.status, 403) << route;
      EXPECT_EQ(r.json()["detail"], "Path is not within a watched directory") << route;
    }
    const auto dims = http_.get("/api/settings/util/dimensions?file_path=" + path, lan);
    EXPECT_EQ(dims.status, 403);
    EXPECT_EQ(dims.json()["detail"], "Path is not within a watched directory");
  }
  // This machine is still told which it is.
  const auto local = post("/api/settings/transcode/play", json{{"file_path", missing}}.dump(), {});
  EXPECT_EQ(local.status, 404);
  EXPECT_EQ(local.json()["detail"], "Video file not found");
  EXPECT_EQ(post("/api/settings/video-info", json{{"file_path", missing}}.dump(), {}).status, 400);
}

}  // namespace
}  // namespace varnica::test
