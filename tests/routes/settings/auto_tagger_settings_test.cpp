// GET and POST /api/settings/auto-tagger through the real server: defaults, checks and
// clamps, and the restart of a running Auto Tagger (over the stand-in runtime) that a
// change needs.
#include "addons/files.hpp"
#include "addons/manager.hpp"
#include "app/state.hpp"
#include "services/http_client.hpp"
#include "support/app_test_server.hpp"
#include "support/program_run.hpp"
#include "support/tagger_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::routes::settings {
namespace {

using nlohmann::json;

// Exercises the Auto Tagger settings route from both sides: what is stored and answered, and what
// a change does to a running sidecar. The first test reads the defaults below, posts bodies that
// must be refused without storing anything, then posts accepted ones that build on each other. The
// second starts a real sidecar process and compares its process id and its own health answer
// before and after a change. A change made while it is stopped is only stored, whereas one made
// while it runs must have taken effect by the time the request is answered.
const json kDefaults = {{"model", "vit-v3"},
                        {"general_threshold", 0.35},
                        {"character_threshold", 0.75},
                        {"device", "auto"}};

TEST(AutoTaggerSettings, DefaultsChecksAndClamps) {
  test::AppTestServer server;
  auto client = server.client();
  EXPECT_EQ(client.get("/api/settings/auto-tagger").json(), kDefaults);

  const std::string allowed_models = "vit-v3, eva02-large-v3, swinv2-v3";
  struct Refused {
    std::string body;
    std::string detail;
  };
  // Model names are case-sensitive, and neither a number in quotes nor a null counts as a number.
  // The last body has two faults and is answered for the model, so the model is checked before the
  // thresholds.
  const std::vector<Refused> refused = {
      {"[]", "Auto Tagger settings must be an object"},
      {R"({"model": "VIT-V3"})",
       "Invalid Auto Tagger model 'VIT-V3'. Must be one of: " + allowed_models},
      {R"({"device": "gpu", "model": "vit-v3"})",
       "Invalid Auto Tagger device 'gpu'. Must be one of: auto, cuda, cpu"},
      {R"({"general_threshold": "0.5"})", "general_threshold must be a number"},
      {R"({"character_threshold": null})", "character_threshold must be a number"},
      {R"({"model": "nope", "general_threshold": "x"})",
       "Invalid Auto Tagger model 'nope'. Must be one of: " + allowed_models},
  };
  for (const auto& r : refused) {
    const auto answer = client.post("/api/settings/auto-tagger", r.body);
    EXPECT_EQ(answer.status, 400) << r.body;
    EXPECT_EQ(answer.json(), json({{"detail", r.detail}})) << r.body;
  }
  EXPECT_EQ(client.get("/api/settings/auto-tagger").json(), kDefaults);  // nothing stored

  struct Stored {
    std::string body;
    json expected;  // the section answered and read back
  };
  // Thresholds are clamped to the range 0 to 1 instead of being refused: 1.5 becomes 1.0 and -0.2
  // becomes 0.0. Unknown keys such as note are kept.
  const std::vector<Stored> stored = {
      {R"({"general_threshold": 1.5})", {{"general_threshold", 1.0}}},
      {R"({"character_threshold": -0.2})", {{"character_threshold", 0.0}}},
      {R"({"general_threshold": 1, "device": "cuda", "note": [1]})",
       {{"general_threshold", 1.0}, {"device", "cuda"}, {"note", {1}}}},
      {R"({"model": 7})", {{"model", 7}}},  // other types are stored unchecked
  };
  // Grows with every post, because the route merges a partial body into the stored section: the
  // device set by the third body must still be there after the fourth.
  json expected = kDefaults;
  for (const auto& s : stored) {
    expected.update(s.expected);
    const auto answer = client.post("/api/settings/auto-tagger", s.body);
    EXPECT_EQ(answer.status, 200) << s.body;
    EXPECT_EQ(answer.json(), expected) << s.body;
    EXPECT_EQ(client.get("/api/settings/auto-tagger").json(), expected) << s.body;
  }
  // JSON comparison treats 1 and 1.0 as equal, so the loop cannot notice that the integer sent as
  // 1 was stored as a float. The type is checked separately here.
  const json section = client.get("/api/settings/auto-tagger").json();
  EXPECT_TRUE(section.at("general_threshold").is_number_float());
}

// A change while the Auto Tagger runs answers once the sidecar has been stopped and started
// again with the new values.
TEST(SidecarAutoTaggerSettings, AChangeRestartsTheRunningSidecar) {
  const std::uint16_t port = test::free_loopback_port();
  test::AppTestServer::Options o;
  o.prepare = [](const std::filesystem::path& data) { test::prepare_tagger_addon(data); };
  o.configure = [port](app::AppState& s) {
    s.addons = test::tagger_test_manager(s.data_dir(), port);
  };
  test::AppTestServer server(o);
  auto client = server.client();
  auto& manager = *server.state().addons;
  // Asks the sidecar itself and not the server, so it shows the values the process was started
  // with. Without an answer it yields a null, on which the at() calls below throw and fail the
  // test.
  const auto health = [&] {
    services::HttpClient http;
    services::OutgoingRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    auto answer = http.send(r);
    return answer ? json::parse(answer->body) : json();
  };
  // Gives 0 when the file is absent or holds no number.
  const auto pid = [&] {
    std::ifstream in(addons::addon_dir(server.data_dir(), addons::kAutoTagger) / "sidecar.pid");
    int value = 0;
    in >> value;
    return value;
  };

  // Stopped: stored at once, used by the next start.
  ASSERT_EQ(client.post("/api/settings/auto-tagger", R"({"device": "cuda"})").status, 200);
  ASSERT_TRUE(manager.start_sidecar(addons::kAutoTagger));
  EXPECT_EQ(health().at("requested_device"), "cuda");
  const int first = pid();

  const auto answer = client.post("/api/settings/auto-tagger", R"({"device": "cpu"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json().at("device"), "cpu");
  EXPECT_TRUE(manager.status_of(addons::kAutoTagger)->is(addons::AddonStatus::State::Running));
  // A new process id proves a real restart; the device alone could also have changed inside the
  // old process.
  EXPECT_NE(pid(), first);
  EXPECT_EQ(health().at("requested_device"), "cpu");
  // Stops the sidecar explicitly, so that the process is not left running after the test.
  ASSERT_TRUE(manager.stop_addon(addons::kAutoTagger, false));
}

}  // namespace
}  // namespace varnica::routes::settings
