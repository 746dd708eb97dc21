// GET and POST /api/settings and the section writer, through the real server over a real
// settings file in a temporary data directory.
#include "app/settings.hpp"
#include "app/state.hpp"
#include "routes/settings/routes.hpp"
#include "routes/settings/sections.hpp"
#include "support/app_test_server.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::settings {
namespace {

using nlohmann::json;

// The settings file is the meeting point of these tests: they seed it as raw text, act through
// HTTP, the route handler or the section writer, then compare the file with what was answered.
// Each test has its own server and data directory, so no seeded file reaches another test.
class SettingsApi : public ::testing::Test {
 protected:
  std::string file_text() const { return test::read_file(server_.data_dir() / "settings.json"); }
  // Overwrites the whole file beneath a running server, with no parsing, so a test can seed a top
  // level that is not an object. The next request already sees the new text, with no restart.
  void write_settings(const std::string& text) const {
    test::write_file(server_.data_dir() / "settings.json", text);
  }
  // Taken from the running server, so the seeded file names the library that is open and the
  // expected text can repeat the same id.
  const std::string& uuid() const { return server_.state().libraries.primary()->uuid; }

  test::AppTestServer server_;
};

TEST_F(SettingsApi, PostMergesWritesSortedTextAndHidesSecrets) {
  write_settings(R"({"library_uuid":")" + uuid() +
                 R"(","jwt_secret":"old","network":{"local_network_enabled":true},)"
                 R"("family_mode":{"enabled":true,"pin_hash":"$argon2id$x"}})");
  auto get = server_.client().get("/api/settings").json();
  EXPECT_FALSE(get.contains("jwt_secret"));
  EXPECT_FALSE(get["family_mode"].contains("pin_hash"));
  EXPECT_EQ(get["family_mode"]["enabled"], true);
  // The seeded file has no whisper section, so this value can only come from the defaults.
  EXPECT_EQ(get["whisper"]["model_size"], "medium");

  // One update covers the merge cases: zeta is new, with its keys out of order; network changes
  // one member and must keep the other; custom_super and pin_hash are set to null; whisper
  // replaces a section with an array; and jwt_secret is a key the route must not store.
  auto r = server_.client().post(
      "/api/settings",
      R"({"zeta":{"b":1,"a":[]},"network":{"local_port":9000},"svp":{"custom_super":null},)"
      R"("whisper":[],"jwt_secret":"new","family_mode":{"pin_hash":null}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json view = r.json();
  EXPECT_EQ(view["network"]["local_network_enabled"], true);
  EXPECT_EQ(view["network"]["local_port"], 9000);
  // A null is kept as a value: it neither removes the member nor brings its default back.
  EXPECT_TRUE(view["svp"]["custom_super"].is_null());
  // The default 60 fills a gap in the answer only; in the file text below, svp holds custom_super
  // alone.
  EXPECT_EQ(view["svp"]["target_fps"], 60);
  // Defaults are laid under objects only, so an array in place of a section is shown unchanged.
  EXPECT_EQ(view["whisper"], json::array());
  // The new secret is ignored and the old one goes too: the file text below has no jwt_secret at
  // all.
  EXPECT_FALSE(view.contains("jwt_secret"));
  EXPECT_FALSE(view["family_mode"].contains("pin_hash"));

  // Keys sorted at every level, two-space indent, no newline at the end, no jwt_secret;
  // a local client may replace the family section through this route.
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"family_mode\": {\n"
            "    \"enabled\": true,\n"
            "    \"pin_hash\": null\n"
            "  },\n"
            "  \"library_uuid\": \"" +
                uuid() +
                "\",\n"
                "  \"network\": {\n"
                "    \"local_network_enabled\": true,\n"
                "    \"local_port\": 9000\n"
                "  },\n"
                "  \"svp\": {\n"
                "    \"custom_super\": null\n"
                "  },\n"
                "  \"whisper\": [],\n"
                "  \"zeta\": {\n"
                "    \"a\": [],\n"
                "    \"b\": 1\n"
                "  }\n"
                "}");
}

TEST_F(SettingsApi, RefusesNonObjectBodiesAndFamilySectionFromRemoteClients) {
  const std::string before = file_text();
  // These parse as JSON but are not objects, so they share one message. The lone brace after the
  // loop does not parse at all and still gets 400.
  for (const char* body : {"[1]", "3", "null"}) {
    auto r = server_.client().post("/api/settings", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["detail"], "Settings update must be a JSON object");
  }
  EXPECT_EQ(server_.client().post("/api/settings", "{").status, 400);
  EXPECT_EQ(file_text(), before);

  // A LAN client admitted by the settings switch cannot touch the family lock's settings:
  // naming them refuses the whole update; the rest of the settings stay open to it.
  http::Request request;
  // The handler is called directly because the test must choose the peer address, while the HTTP
  // client connects from this machine.
  request.method = http::Method::Post;
  request.headers.set("content-type", "application/json");
  request.body = R"({"family_mode":{"enabled":false,"pin_hash":"x"},"cast":{"enabled":false}})";
  request.peer_ip = "192.168.1.20";
  auto answer = post_settings(request, server_.state());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().status(), 403);
  EXPECT_EQ(answer.error().message(), "Family mode can only be changed from this machine");
  EXPECT_EQ(file_text(), before);
  // Only the body changes; the peer address stays the same. So it was the family_mode member, not
  // the sender, that had the first update refused.
  request.body = R"({"cast":{"enabled":false}})";
  ASSERT_TRUE(post_settings(request, server_.state()));
  const json stored = app::load_settings_file(server_.data_dir());
  EXPECT_FALSE(stored.contains("family_mode"));
  EXPECT_EQ(stored["cast"]["enabled"], false);
}

TEST_F(SettingsApi, ArrayFileIsShownAsIsAndReplacedByPost) {
  write_settings("[1,2]");
  EXPECT_EQ(server_.client().get("/api/settings").body, "[1,2]");
  // The two writers treat a file that is not an object differently. The section writer refuses and
  // leaves the text alone, while the POST below starts from an empty object and replaces it.
  auto section = update_settings_section(server_.data_dir(), "cast", json{{"enabled", false}});
  ASSERT_FALSE(section);
  EXPECT_EQ(section.error().message(), "Settings file is not a JSON object");
  EXPECT_EQ(file_text(), "[1,2]");

  auto r = server_.client().post("/api/settings", R"({"cast":{"enabled":false}})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(app::load_settings_file(server_.data_dir()),
            json::parse(R"({"cast":{"enabled":false}})"));
}

TEST_F(SettingsApi, SectionUpdateMergesOverStoredAndDefaults) {
  write_settings(R"({"whisper":{"language":"de","beam_size":2},"jwt_secret":"s"})");
  // Three layers meet in the result: the update gives beam_size 4 over the stored 2, the stored
  // section gives language, and the defaults give model_size.
  auto whisper = update_settings_section(server_.data_dir(), "whisper", json{{"beam_size", 4}});
  ASSERT_TRUE(whisper);
  EXPECT_EQ((*whisper)["language"], "de");
  EXPECT_EQ((*whisper)["beam_size"], 4);
  EXPECT_EQ((*whisper)["model_size"], "medium");
  // A section without defaults answers what is stored; the reserved key leaves the file.
  auto lada = update_settings_section(server_.data_dir(), "lada", json{{"backend", "cuda"}});
  ASSERT_TRUE(lada);
  EXPECT_EQ(*lada, json({{"backend", "cuda"}}));
  // Comparing the whole file shows that model_size was answered but not written, and that writing
  // lada left whisper as it was.
  EXPECT_EQ(
      app::load_settings_file(server_.data_dir()),
      json::parse(R"({"whisper":{"language":"de","beam_size":4},"lada":{"backend":"cuda"}})"));
}

}  // namespace
}  // namespace varnica::routes::settings
