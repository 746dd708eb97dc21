/*
 * Checks what the add-on proxy forwards, what it refuses and which callers it lets in. Requests
 * enter through the proxy routes, and a fake sidecar records what reaches it, so a test can
 * compare both the answer given to the caller and the request the sidecar saw. Refusals are
 * checked by an empty or exact request count at the sidecar. Most tests use a loopback server, and
 * the one about peers on another machine calls the router directly so that it can choose the peer
 * address.
 */
#include "routes/addons/proxy.hpp"

#include "services/http_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client.hpp"
#include "support/running_addon.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::addons {
namespace {

using test::FakeUpstream;

// A sidecar that answers every request with `answer`, and the program's proxy in front of it
// on a real loopback server.
class AddonProxyTest : public ::testing::Test {
 protected:
  // The answer is a parameter so that a derived fixture can change it. It must be fixed here,
  // since the sidecar captures it when it is constructed.
  explicit AddonProxyTest(std::string answer = FakeUpstream::response(
                              200, R"({"status":"ok"})", "content-type: application/json\r\n"))
      : sidecar_([answer = std::move(answer)](const test::RecordedRequest&) { return answer; }),
        manager_(test::manager_with_running_addon(data_.path(), "auto-tagger", sidecar_.port())) {}

  // Returns a fresh router over the shared manager, so a change to an add-on's status made through
  // manager_ counts for the requests that follow.
  http::Router router() {
    http::Router r;
    register_addon_proxy_routes(r, manager_, std::make_shared<services::HttpClient>());
    return r;
  }

  // The order of these members matters: manager_ is built from the folder of data_ and the port of
  // sidecar_, and members are initialised in the order of declaration.
  test::TempDir data_;
  FakeUpstream sidecar_;
  std::shared_ptr<varnica::addons::AddonManager> manager_;
};

TEST_F(AddonProxyTest, ForwardsMethodPathQueryBodyAndTheThreeSafeHeadersOnly) {
  test::TestServer server(router());
  test::HttpClient client(server.port());
  // The path after "/api" is passed on with its escape intact, so "a%20b" is not decoded. Of the
  // query "x=1&token=secret&y" only the token pair is removed, which leaves "x=1&y", with the
  // valueless "y" kept.
  const auto r = client.request("PUT", "/api/addons/auto-tagger/api/jobs/a%20b?x=1&token=secret&y",
                                R"({"q":1})",
                                {{"Content-Type", "application/json"},
                                 {"Accept", "application/json"},
                                 {"Authorization", "Bearer program-credential"},
                                 {"Cookie", "session=1"},
                                 {"User-Agent", "browser"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(r.header("content-type"), "application/json");

  const auto seen = sidecar_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/jobs/a%20b?x=1&y");
  EXPECT_EQ(seen[0].body, R"({"q":1})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  // The caller did not send this header. The proxy adds it, so the sidecar is given its own token
  // and not the caller's credentials.
  EXPECT_EQ(seen[0].header("x-varnica-sidecar-token"), test::kSidecarToken);
  for (const char* dropped : {"authorization", "cookie"}) {
    EXPECT_EQ(seen[0].header(dropped), "") << dropped;
  }
  // Only the browser's value must not get through. The check leaves room for a user agent set by
  // the proxy's own HTTP client.
  EXPECT_NE(seen[0].header("user-agent"), "browser");

  // An empty query, or one of nothing but the token, is dropped.
  client.get("/api/addons/auto-tagger/api/health?");
  client.get("/api/addons/auto-tagger/api/health?token=abc");
  const auto later = sidecar_.requests();
  // The recorder keeps the earlier PUT, so the two health requests are entries 1 and 2.
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[1].target, "/health");
  EXPECT_EQ(later[2].target, "/health");
}

TEST_F(AddonProxyTest, RefusesPathsThatLeaveTheSidecarApiAndOversizedBodiesWithoutSendingThem) {
  test::TestServer server(router());
  test::HttpClient client(server.port());
  // The cases mix plain and escaped forms: "%2E%2E" decodes to "..", "a/..%2Fb" hides a separator,
  // and "x%00y" holds a NUL byte. A check on the raw text alone would miss several of them.
  for (const char* rest : {"%2E%2E/secret", "a/%2e%2e/b", ".", "a/..%2Fb", "a%2F..", "x%00y"}) {
    const auto r = client.get(std::string("/api/addons/auto-tagger/api/") + rest);
    EXPECT_EQ(r.status, 400) << rest;
    EXPECT_EQ(r.json(), (nlohmann::json{{"detail", "Invalid add-on API path"}})) << rest;
  }
  // One byte over the limit is refused with 400, and the test looks only at the start of the
  // message because the rest is the reader's own error text.
  const auto big = client.post("/api/addons/auto-tagger/api/predict",
                               std::string(kProxyBodyLimit + 1, 'x'), "application/octet-stream");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.json()["detail"].get<std::string>().rfind("Failed to read request body: ", 0), 0u);
  // This has to come before the request at the limit, which does reach the sidecar and raises the
  // count to one.
  EXPECT_TRUE(sidecar_.requests().empty());

  // The limit is inclusive: a body of exactly kProxyBodyLimit bytes arrives whole.
  const auto at_limit = client.post("/api/addons/auto-tagger/api/predict",
                                    std::string(kProxyBodyLimit, 'x'), "application/octet-stream");
  EXPECT_EQ(at_limit.status, 200);
  ASSERT_EQ(sidecar_.requests().size(), 1u);
  EXPECT_EQ(sidecar_.requests()[0].body.size(), kProxyBodyLimit);
}

TEST_F(AddonProxyTest, AnAddonThatIsNotRunningIsServiceUnavailable) {
  // Gives the first id a state other than Running. It gets the same 503 and the same wording as
  // the ids that this test never set up, so the answer does not tell the cases apart.
  manager_->set_addon_status(
      "whisper-subtitles",
      varnica::addons::AddonStatus::of(varnica::addons::AddonStatus::State::Installed));
  test::TestServer server(router());
  test::HttpClient client(server.port());
  for (const char* id : {"whisper-subtitles", "lada", "not-an-addon"}) {
    const auto r = client.get(std::string("/api/addons/") + id + "/api/health");
    EXPECT_EQ(r.status, 503) << id;
    EXPECT_EQ(r.json()["detail"], "Addon '" + std::string(id) + "' is not running or not found");
  }
  // A path under the add-on but outside its "/api/" part matches no proxy route, so it is a 404
  // and not the 503 above.
  EXPECT_EQ(client.get("/api/addons/auto-tagger/other").status, 404);
  EXPECT_TRUE(sidecar_.requests().empty());
}

// Makes the sidecar answer 409 with two further headers, one that the proxy passes back and one
// that it drops.
class AddonProxyConflictTest : public AddonProxyTest {
 protected:
  AddonProxyConflictTest()
      : AddonProxyTest(FakeUpstream::response(
            409, R"({"detail":"CUDA diagnostic is already running"})",
            "content-type: application/json\r\ncontent-disposition: inline\r\nx-other: 1\r\n")) {}
};

TEST_F(AddonProxyConflictTest, ASidecarErrorPassesThroughWithItsBody) {
  test::TestServer server(router());
  test::HttpClient client(server.port());
  const auto r = client.post("/api/addons/auto-tagger/api/runtime-diagnostic", "{}");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"detail":"CUDA diagnostic is already running"})");
  EXPECT_EQ(r.header("content-disposition"), "inline");
  EXPECT_FALSE(r.has_header("x-other"));
}

TEST_F(AddonProxyTest, APeerOfAnotherMachineReachesOnlyHealthAndTheTaggerDiagnostic) {
  // The second add-on must count as running, or its health request would end in the 503 for
  // stopped add-ons and not show the access rule.
  manager_->with_state("whisper-subtitles", [](varnica::addons::AddonRuntimeState& s) {
    s.status = varnica::addons::AddonStatus::of(varnica::addons::AddonStatus::State::Running);
  });
  const http::Router r = router();
  struct Case {
    http::Method method;
    std::string path;
    int status;
  };
  // Method, add-on and exact path decide together. The diagnostic is open for the tagger but not
  // for the other add-on, health is open to GET but not to POST, and "/health/x" or an escaped
  // ".." before "health" does not pass as health.
  const std::vector<Case> cases = {
      {http::Method::Get, "/api/addons/auto-tagger/api/health", 200},
      {http::Method::Get, "/api/addons/whisper-subtitles/api/health", 200},
      {http::Method::Post, "/api/addons/auto-tagger/api/runtime-diagnostic", 200},
      {http::Method::Post, "/api/addons/whisper-subtitles/api/runtime-diagnostic", 403},
      {http::Method::Post, "/api/addons/auto-tagger/api/health", 403},
      {http::Method::Get, "/api/addons/auto-tagger/api/health/x", 403},
      {http::Method::Post, "/api/addons/auto-tagger/api/predict", 403},
      {http::Method::Get, "/api/addons/auto-tagger/api/%2E%2E/health", 403},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.method_text = std::string(http::method_name(c.method));
    // set_target returns an error text, and an empty one means that the target was accepted.
    ASSERT_EQ(request.set_target(c.path), "");
    // A request over the loopback server would carry a loopback peer, so the address is set by
    // hand and the router is called directly.
    request.peer_ip = "192.168.1.20";
    const auto answer = r.handle(request);
    EXPECT_EQ(answer.status, c.status) << c.path;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, R"({"detail":"This endpoint is only accessible from localhost"})");
    }
  }
  // Just the three rows with status 200 got through; the five refused ones were stopped before the
  // sidecar.
  EXPECT_EQ(sidecar_.requests().size(), 3u);
}

}  // namespace
}  // namespace varnica::routes::addons
