// Saved searches and the video playback section through the real server.
#include "app/settings.hpp"
#include "app/state.hpp"
#include "support/app_test_server.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace varnica::routes::settings {
namespace {

using nlohmann::json;

// Each test gets its own fixture and so its own server with its own data directory. Requests go
// through the HTTP client, while the helpers read and write the server's settings file directly. A
// test can therefore plant shapes that no request would create, and can check what was saved apart
// from what was answered.
class SettingsSections : public ::testing::Test {
 protected:
  json stored() const { return app::load_settings_file(server_.data_dir()); }
  // Replaces one top-level key whole, with no merging, and leaves the other keys alone.
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not
  // the calling test.
  void store(const std::string& key, const json& value) {
    ASSERT_TRUE(app::update_settings_file(server_.data_dir(), [&](json& s) -> Result<bool> {
      s[key] = value;
      return true;
    }));
  }
  // The raw text, not parsed JSON, so a before and after comparison also notices a rewrite that
  // changes only layout or key order.
  std::string file_text() const { return test::read_file(server_.data_dir() / "settings.json"); }

  test::AppTestServer server_;
};

TEST_F(SettingsSections, SavedSearchesCreateListAndDelete) {
  auto client = server_.client();
  EXPECT_EQ(client.get("/api/settings/saved-searches").json(), json::parse(R"({"searches":[]})"));

  auto r = client.post("/api/settings/saved-searches", R"({"name":"   ","filters":{}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Saved search name cannot be empty");
  // The filters member must be present, even though its value may be null, as the second creation
  // below shows.
  EXPECT_EQ(client.post("/api/settings/saved-searches", R"({"name":"x"})").status, 422);

  // Both creations use the same name, because names need not be unique and only the id tells
  // entries apart. The blanks around the name must survive: the check for an empty name ignores
  // them, but what is stored is not trimmed.
  const json first =
      client.post("/api/settings/saved-searches", R"({"name":" cats ","filters":{"tags":["cat"]}})")
          .json()["search"];
  const json second =
      client.post("/api/settings/saved-searches", R"({"name":" cats ","filters":null})")
          .json()["search"];
  // regex_match must cover the whole string, so the id is exactly twelve lowercase hex digits.
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), std::regex("[0-9a-f]{12}")));
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(first["name"], " cats ");
  EXPECT_TRUE(second["filters"].is_null());
  EXPECT_TRUE(std::regex_match(first["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)")));
  // The list keeps the order of creation, with new entries at the end.
  EXPECT_EQ(client.get("/api/settings/saved-searches").json()["searches"],
            json::array({first, second}));

  const std::string before = file_text();
  r = client.del("/api/settings/saved-searches/nope");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["detail"], "Saved search 'nope' not found");
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(client.del("/api/settings/saved-searches/" + first["id"].get<std::string>()).json(),
            json::parse(R"({"success":true})"));
  EXPECT_EQ(stored()["saved_searches"], json::array({second}));

  // A hand-edited list: every entry of the id goes, other shapes stay.
  const json edited = json::parse(R"([{"id":"a"},"a",{"id":"a","name":"b"},{"id":1},{"id":"A"}])");
  // Only objects whose id is the string "a" match, here the first and third of five. The bare
  // string "a", the number 1 and the capital "A" stay, so the comparison respects both type and
  // case.
  store("saved_searches", edited);
  EXPECT_EQ(client.del("/api/settings/saved-searches/a").status, 200);
  EXPECT_EQ(stored()["saved_searches"], json::parse(R"(["a",{"id":1},{"id":"A"}])"));

  // Something that is not a list is shown as it is and replaced by the next creation.
  const json odd = {{"odd", true}};
  // The nested braces build the object {"odd":true}, not an array, since the inner pair starts
  // with a string.
  store("saved_searches", odd);
  EXPECT_EQ(client.get("/api/settings/saved-searches").json()["searches"], odd);
  client.post("/api/settings/saved-searches", R"({"name":"n","filters":1})");
  // A size of one shows that the odd object was dropped, not kept as a first element. The filters
  // value 1 shows that filters may be any JSON value, stored as given.
  EXPECT_EQ(stored()["saved_searches"].size(), 1u);
  EXPECT_EQ(stored()["saved_searches"][0]["filters"], 1);
}

TEST_F(SettingsSections, SavedSearchesAreBoundedInNumberAndSize) {
  auto client = server_.client();
  // The size counts the whole entry as JSON: filters just under 64 KiB with the rest fit.
  const std::string big(64 * 1024, 'x');
  // The 65536 letters fill 64 KiB on their own, so the quotes, name and other members push the
  // entry over. The second request sends 61440 letters, which leaves 4096 bytes for the rest.
  auto r =
      client.post("/api/settings/saved-searches", json{{"name", "n"}, {"filters", big}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Saved search is too large");
  // A refused first creation does not even leave an empty list behind.
  EXPECT_FALSE(stored().contains("saved_searches"));
  EXPECT_EQ(client
                .post("/api/settings/saved-searches",
                      json{{"name", "n"}, {"filters", std::string(60 * 1024, 'x')}}.dump())
                .status,
            200);

  // Planting the list replaces the large entry saved above, so the count starts at exactly 199.
  // The next creation is the 200th and fits; the one after it is refused.
  json full = json::array();
  for (int i = 0; i < 199; ++i) full.push_back({{"id", std::to_string(i)}, {"name", "s"}});
  store("saved_searches", full);
  EXPECT_EQ(client.post("/api/settings/saved-searches", R"({"name":"200th","filters":{}})").status,
            200);
  const std::string before = file_text();
  r = client.post("/api/settings/saved-searches", R"({"name":"201st","filters":{}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Too many saved searches (200)");
  EXPECT_EQ(file_text(), before);
  // Deleting one makes room again.
  EXPECT_EQ(client.del("/api/settings/saved-searches/0").status, 200);
  EXPECT_EQ(client.post("/api/settings/saved-searches", R"({"name":"again","filters":{}})").status,
            200);
  // 200 less the deleted one plus the new one: the limit counts what is stored now, not how many
  // were ever created.
  EXPECT_EQ(stored()["saved_searches"].size(), 200u);
}

TEST_F(SettingsSections, VideoPlaybackClampsChecksAndMigrates) {
  auto client = server_.client();
  // The first read writes the derived mode.
  json section = client.get("/api/settings/video-playback").json();
  EXPECT_EQ(section["desktop_player_mode"], "react");
  // The delay of 5 is a default added to the answer only; the file comparison below finds nothing
  // but the mode.
  EXPECT_EQ(section["auto_advance_delay"], 5);
  EXPECT_EQ(stored()["video_playback"], json::parse(R"({"desktop_player_mode":"react"})"));

  // Numbers are held to the range 1 to 30: 0 and -3 become 1, and 45 becomes 30. A fraction inside
  // the range is not rounded, and a string is kept as a string.
  const std::vector<std::pair<std::string, json>> delays = {
      {"0", 1}, {"45", 30}, {"-3", 1}, {"12", 12}, {"7.5", 7.5}, {"\"9\"", "9"}};
  for (const auto& [given, kept] : delays) {
    // The value is spliced in as raw JSON text, which is why the string case in the table carries
    // its own quotes.
    auto r = client.post("/api/settings/video-playback", R"({"auto_advance_delay":)" + given + "}");
    ASSERT_EQ(r.status, 200) << given;
    EXPECT_EQ(r.json()["auto_advance_delay"], kept) << given;
  }

  // Taken after the loop above, which does write, so one comparison at the end covers all the
  // refusals below.
  const std::string before = file_text();
  // Types are not converted: 1, null and "yes" are all refused where a boolean is wanted.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[]", "video playback update must be an object"},
      {"5", "video playback update must be an object"},
      {R"({"desktop_player_mode":1})", "desktop_player_mode must be a string"},
      {R"({"desktop_player_mode":"mpv"})",
       "desktop_player_mode must be one of: react, native, native_svp"},
      {R"({"native_video_enabled":"yes"})", "native_video_enabled must be a boolean"},
      {R"({"native_video_force_copy":null})", "native_video_force_copy must be a boolean"},
      {R"({"native_video_diagnostics":1})", "native_video_diagnostics must be a boolean"}};
  for (const auto& [body, detail] : refused) {
    auto r = client.post("/api/settings/video-playback", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["detail"], detail) << body;
  }
  EXPECT_EQ(file_text(), before);

  // The older switch becomes a mode: never native_svp from an update...
  store("svp", json{{"enabled", true}});
  // SVP is switched on just above, yet the answer is plain native. The old switch is used up by
  // the update and does not stay in the file.
  auto r = client.post("/api/settings/video-playback", R"({"native_video_enabled":true})");
  EXPECT_EQ(r.json()["desktop_player_mode"], "native");
  EXPECT_FALSE(stored()["video_playback"].contains("native_video_enabled"));
  r = client.post("/api/settings/video-playback",
                  R"({"native_video_enabled":true,"desktop_player_mode":"react"})");
  // When both are sent, the explicit mode wins over the old switch.
  EXPECT_EQ(r.json()["desktop_player_mode"], "react");

  // ...but a stored one with SVP on reads as native_svp, and a mode in capitals is no mode.
  store("video_playback", json{{"native_video_enabled", true}, {"desktop_player_mode", "NATIVE"}});
  // "NATIVE" is not accepted as a mode, so the stored switch decides, and with svp.enabled still
  // true from above that gives native_svp. The read then rewrites the section with the mode alone;
  // force_copy comes from the defaults.
  section = client.get("/api/settings/video-playback").json();
  EXPECT_EQ(section["desktop_player_mode"], "native_svp");
  EXPECT_EQ(section["native_video_force_copy"], false);
  EXPECT_EQ(stored()["video_playback"], json::parse(R"({"desktop_player_mode":"native_svp"})"));
}

}  // namespace
}  // namespace varnica::routes::settings
