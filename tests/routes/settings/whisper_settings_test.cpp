// The whisper settings and the subtitle relays' refusals through the real server, without a
// sidecar: the allowed texts, the language's form, the clamped temperature, the add-on's
// state on GET, and the relays of an add-on that does not run.
#include "routes/settings/addon_settings.hpp"
#include "support/app_test_server.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::settings {
namespace {

using nlohmann::json;

constexpr const char* kSettings = "/api/settings/whisper";

TEST(WhisperSettings, PostChecksItsTextsInOrderAndStoresOnlyWhatPasses) {
  test::AppTestServer server;
  auto client = server.client();
  const json defaults = client.get(kSettings).json();
  EXPECT_EQ(defaults.at("status"),
            json({{"installed", false}, {"running", false}, {"faster_whisper_installed", false}}));
  EXPECT_EQ(defaults.at("language"), "ja");
  // Rereads the settings file from disk on each call and gives null when it has no "whisper"
  // section, so the loop below can tell that a refused body left nothing behind.
  const auto stored = [&] {
    return json::parse(test::read_file(server.data_dir() / "settings.json"))
        .value("whisper", json());
  };
  struct Case {
    const char* body;
    const char* detail;
  };
  // Matching is exact, so "Translate" fails where "translate" would pass. The two-key bodies test
  // more: a good model_size does not save a body with a bad device, and with both compute_type and
  // task given, the answer names the task.
  const Case refused[] = {
      {R"({"model_size":"large"})",
       "Invalid model_size 'large'. Must be one of: tiny, base, small, medium, large-v2, large-v3"},
      {R"({"task":"Translate"})",
       "Invalid task 'Translate'. Must be one of: transcribe, translate"},
      {R"({"model_size":"small","device":"tpu"})",
       "Invalid device 'tpu'. Must be one of: cpu, cuda, auto"},
      {R"({"compute_type":"int4","task":"x"})",
       "Invalid task 'x'. Must be one of: transcribe, translate"},
      {R"({"language":"ja/../x"})", "Invalid language 'ja/../x'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    const auto r = client.post(kSettings, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json().at("detail"), c.detail);
    EXPECT_TRUE(stored().is_null());
  }
  // The lists bind texts only: the number 5 passes as model_size. Temperature 3 is clamped to 1.0,
  // the sent status is stored as it came, and beam_size, which was not sent, still shows its value
  // of 8.
  const json section =
      client.post(kSettings, R"({"model_size":5,"temperature":3,"language":"en","status":1})")
          .json();
  EXPECT_EQ(section.at("model_size"), 5);
  EXPECT_EQ(section.at("temperature"), 1.0);
  EXPECT_EQ(section.at("language"), "en");
  EXPECT_EQ(section.at("status"), 1);
  EXPECT_EQ(section.at("beam_size"), 8);
  EXPECT_EQ(client.post(kSettings, R"({"temperature":-2})").json().at("temperature"), 0.0);
  // Clamping applies to numbers; a text is kept as sent.
  EXPECT_EQ(client.post(kSettings, R"({"temperature":"warm"})").json().at("temperature"), "warm");
  // GET puts the computed state over a stored `status`.
  EXPECT_EQ(client.get(kSettings).json().at("status").at("running"), false);
}

TEST(WhisperSettings, RelaysOfAStoppedAddonAnswerUnavailableFirst) {
  test::AppTestServer server;
  auto client = server.client();
  const std::string unavailable = "Whisper addon is not running. Install and start it first.";
  // The ids and the file path here name nothing that was set up, yet the answer is 503: the
  // running check comes before any lookup of them.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/generate"},
                                                        {"POST", "/stop"},
                                                        {"GET", "/vtt/x/subtitles.vtt"},
                                                        {"GET", "/events/x"}}) {
    SCOPED_TRACE(path);
    const auto r = client.request(method, kSettings + path,
                                  method == "POST" ? R"({"file_path":"/nowhere.mkv"})" : "",
                                  {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json().at("detail"), unavailable);
  }
  // A body without file_path gets 422 although the add-on is stopped, so the body's shape is
  // checked even before the running state.
  EXPECT_EQ(client.post(kSettings + std::string("/generate"), R"({"language":"en"})").status, 422);
  // A region after a hyphen is allowed, but a hyphen must be followed by something.
  EXPECT_TRUE(is_subtitle_language("pt-BR"));
  EXPECT_FALSE(is_subtitle_language("en-"));
}

}  // namespace
}  // namespace varnica::routes::settings
