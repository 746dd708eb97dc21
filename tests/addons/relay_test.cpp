/*
 * Checks how a JSON call is passed to an add-on's sidecar and how the answer comes back, with a
 * FakeUpstream in the sidecar's place. The test manager treats the add-on as running on the fake's
 * port, relay_to_sidecar posts through it, and the test inspects both the result and the recorded
 * request. Bad answers become Internal errors, while an add-on that is not running or cannot be
 * reached gives ServiceUnavailable. Rewriting of stream URLs is tested through the relay and on
 * its own.
 */
#include "addons/relay.hpp"

#include "services/http_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/running_addon.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::addons {
namespace {

using test::FakeUpstream;
constexpr const char* kRelayAddon = "whisper-subtitles";

struct RelayCase {
  std::string answer;  // the sidecar's raw response
  AppError::Kind kind;
  std::string message;
};

TEST(SidecarRelay, PostsTheBodyWithTheTokenAndTurnsEveryFailureIntoAnError) {
  // A string "detail" is used as it is, even when empty. A detail of another type, or a body that
  // is not an object, gives the fallback text. The sidecar's HTTP status does not change the kind,
  // and a 200 with an unparsable body is an error as well.
  const std::vector<RelayCase> cases = {
      {FakeUpstream::response(404, R"({"detail":"No such job"})"), AppError::Kind::Internal,
       "No such job"},
      {FakeUpstream::response(500, R"({"detail":""})"), AppError::Kind::Internal, ""},
      {FakeUpstream::response(422, R"({"detail":[{"loc":["body"]}]})"), AppError::Kind::Internal,
       "Unknown sidecar error"},
      {FakeUpstream::response(400, R"(["x"])"), AppError::Kind::Internal, "Unknown sidecar error"},
      {FakeUpstream::response(200, ""), AppError::Kind::Internal,
       "Invalid response from addon 'whisper-subtitles': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeUpstream sidecar([&](const test::RecordedRequest&) { return c.answer; });
    test::TempDir data;
    auto manager = test::manager_with_running_addon(data.path(), kRelayAddon, sidecar.port());
    services::HttpClient client;
    const auto r = relay_to_sidecar(*manager, client, kRelayAddon, "/whisper/stop", {{"job", 7}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    // As a prefix an empty message would match anything, so this case is compared exactly.
    if (c.message.empty()) {
      EXPECT_EQ(r.error().message(), "");
    } else {
      EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message);
    }

    const auto seen = sidecar.requests();
    // One request per call, so a failed answer is not retried.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/whisper/stop");
    EXPECT_EQ(seen[0].body, R"({"job":7})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("x-varnica-sidecar-token"), test::kSidecarToken);
  }
}

TEST(SidecarRelay, ReturnsASuccessfulAnswerAndRewritesItsStreamUrlOnlyWhenAsked) {
  FakeUpstream sidecar([](const test::RecordedRequest&) {
    return FakeUpstream::response(200,
                                  R"({"ok":true,"stream_url":"/svp/stream/abc/playlist.m3u8"})");
  });
  test::TempDir data;
  auto manager = test::manager_with_running_addon(data.path(), "svp", sidecar.port());
  services::HttpClient client;
  // Without the last argument the sidecar's own URL comes back untouched.
  auto plain = relay_to_sidecar(*manager, client, "svp", "/play", nlohmann::json::object());
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["stream_url"], "/svp/stream/abc/playlist.m3u8");
  auto routed = relay_to_sidecar(*manager, client, "svp", "/play", nlohmann::json::object(), "svp");
  ASSERT_TRUE(routed);
  // Compares the whole object, so the rewrite must leave "ok" alone.
  EXPECT_EQ(
      *routed,
      (nlohmann::json{{"ok", true}, {"stream_url", "/api/settings/svp/stream/abc/playlist.m3u8"}}));
}

TEST(SidecarRelay, StreamUrlRewriteKeepsTheLastTwoSegmentsOfThreeOrMore) {
  // Empty segments are not counted: "///a/b/c" has three and keeps b/c, while "/abc/playlist.m3u8"
  // has only two and stays as it is. For a full URL the scheme and host count as segments too, but
  // only the last two are kept. A value that is not a string passes through.
  const std::vector<std::pair<nlohmann::json, nlohmann::json>> cases = {
      {"http://127.0.0.1:18008/svp/stream/abc/seg_001.ts",
       "/api/settings/svp/stream/abc/seg_001.ts"},
      {"///a/b/c", "/api/settings/svp/stream/b/c"},
      {"playlist.m3u8", "playlist.m3u8"},
      {"/abc/playlist.m3u8", "/abc/playlist.m3u8"},
      {42, 42},
  };
  for (const auto& [url, expected] : cases) {
    const auto out = rewrite_stream_url({{"stream_url", url}, {"n", 1}}, "svp");
    EXPECT_EQ(out, (nlohmann::json{{"stream_url", expected}, {"n", 1}})) << url;
  }
  // An array, or an object without stream_url, is returned unchanged.
  EXPECT_EQ(rewrite_stream_url(nlohmann::json::array({1}), "svp"), nlohmann::json::array({1}));
  EXPECT_EQ(rewrite_stream_url({{"x", 1}}, "svp"), (nlohmann::json{{"x", 1}}));
}

TEST(SidecarRelay, AnAddonNotRunningOrUnreachableIsServiceUnavailable) {
  FakeUpstream sidecar(
      [](const test::RecordedRequest&) { return FakeUpstream::response(200, "{}"); });
  test::TempDir data;
  services::HttpClient client;
  auto manager = test::manager_with_running_addon(data.path(), kRelayAddon, sidecar.port());
  // The fake still listens on its port, so only the status can cause the refusal; the empty
  // request list below shows that nothing was sent.
  manager->set_addon_status(kRelayAddon, AddonStatus::of(AddonStatus::State::Starting));
  auto starting = relay_to_sidecar(*manager, client, kRelayAddon, "/whisper/stop", {});
  ASSERT_FALSE(starting);
  EXPECT_EQ(starting.error().kind(), AppError::Kind::ServiceUnavailable);
  EXPECT_EQ(starting.error().message(),
            "Addon 'whisper-subtitles' is not running. Install and start it first.");
  EXPECT_TRUE(sidecar.requests().empty());

  auto unknown = relay_to_sidecar(*manager, client, "nope", "/x", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), AppError::Kind::ServiceUnavailable);

  // Still "running", but nothing listens any more: the sidecar died.
  auto dead = test::manager_with_running_addon(data.path(), kRelayAddon, test::refused_port());
  auto refused = relay_to_sidecar(*dead, client, kRelayAddon, "/whisper/stop", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::ServiceUnavailable);
  // rfind with position 0 is a starts-with test; what follows the prefix is left open.
  EXPECT_EQ(refused.error().message().rfind("Failed to reach addon 'whisper-subtitles': ", 0), 0u);
}

}  // namespace
}  // namespace varnica::addons
