/*
 * Tests the assembled application router and the proxy to a remote server. Most requests go over a
 * real loopback server, so they pass the CORS handling, access control and file serving as a
 * client's would; where the peer address matters, a request is built by hand and passed to the
 * router or the proxy function. The proxy tests put a recording upstream or a refusing port behind
 * the stored remote target, then compare the answer, the forwarded headers and the log lines.
 */
#include "routes/app_router.hpp"

#include "app/state.hpp"
#include "server/remote_proxy.hpp"
#include "services/access/claims.hpp"
#include "support/app_test_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::routes {
namespace {

namespace fs = std::filesystem;

TEST(AppRouter, CorsAnswersPreflightsAndEchoesAllowedOrigins) {
  test::AppTestServer server;
  auto client = server.client();

  // The preflight names no requested method or headers and still gets the full lists, so they are
  // fixed and do not echo the request.
  auto pre = client.request("OPTIONS", "/api/tags", "", {{"Origin", "http://localhost:5210"}});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("access-control-allow-origin"), "http://localhost:5210");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
  EXPECT_EQ(pre.header("access-control-allow-headers"),
            "authorization,content-type,range,accept,x-varnica-pairing-secret");
  // A preflight answer has no cache-control, whereas the ordinary answers below, even the 404, are
  // marked no-store.
  EXPECT_FALSE(pre.has_header("cache-control"));

  auto foreign = client.request("OPTIONS", "/api/tags", "", {{"Origin", "http://localhostevil"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.has_header("access-control-allow-origin"));

  auto health = client.get("/health", {{"Origin", "http://127.0.0.1:8790"}});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("access-control-allow-origin"), "http://127.0.0.1:8790");
  EXPECT_EQ(health.header("access-control-expose-headers"),
            "content-range,content-length,accept-ranges");
  EXPECT_EQ(health.header("vary"),
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(health.header("cache-control"), "no-store");
  EXPECT_EQ(health.header("referrer-policy"), "no-referrer");

  // Without a front-end folder an unknown path is an empty 404. With one, as in the front-end test
  // further down, the same kind of path gets the index page.
  auto unknown = client.get("/nothing-here");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
  EXPECT_EQ(unknown.header("cache-control"), "no-store");
}

TEST(AppRouter, ThumbnailsAreServedWithRangesAndNothingOutsideTheirFolder) {
  test::AppTestServer server;
  test::TempDir scratch;
  // Sixteen bytes in four groups of four. A byte range includes both ends, so "bytes=4-7" selects
  // the second group, "0123", and the total in content-range is 16.
  const std::string bytes = "RIFF0123WEBPdata";
  { std::ofstream(server.data_dir() / "thumbnails" / "0123456789abcdef.webp") << bytes; }
  auto client = server.client();
  auto whole = client.get("/thumbnails/0123456789abcdef.webp");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("content-type"), "image/webp");
  EXPECT_FALSE(whole.has_header("cache-control"));
  EXPECT_TRUE(whole.has_header("last-modified"));

  auto part = client.get("/thumbnails/0123456789abcdef.webp", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123");
  EXPECT_EQ(part.header("content-range"), "bytes 4-7/16");

  // The plain and the escaped parent path both end in the same 404 as a missing thumbnail, so the
  // answer does not show whether the library file exists.
  EXPECT_EQ(client.get("/thumbnails/../library.db").status, 404);
  EXPECT_EQ(client.get("/thumbnails/%2e%2e/library.db").status, 404);
  EXPECT_EQ(client.get("/thumbnails/missing.webp").status, 404);
  // Thumbnails can only be read, and the 405 names the methods that are allowed.
  auto post = client.post("/thumbnails/0123456789abcdef.webp", "");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
}

TEST(AppRouter, FrontEndFilesAndIndexFallback) {
  test::TempDir front;
  front.write("index.html", "<html>index</html>");
  front.write("assets/app.js", "console.log(1)");
  front.write("icon.png", "PNG");
  test::AppTestServer::Options options;
  options.frontend_dir = front.path();
  test::AppTestServer server(options);
  auto client = server.client();

  // With a front-end folder, a GET that matches neither a route nor a file gets the index page
  // with status 200, so that addresses handled by the page's own script can be opened directly.
  // That includes unknown "/api/" paths and paths that climb out of the folder.
  for (const char* path : {"/", "/watch/123", "/api/no-such-route", "/a/../../etc/passwd"}) {
    auto r = client.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "<html>index</html>") << path;
    const std::string policy = r.header("content-security-policy");
    // The policy is checked by a fragment and by its ending, so directives may be added in
    // between, but frame-ancestors has to stay last.
    EXPECT_NE(policy.find("script-src 'self'; object-src 'none'"), std::string::npos) << path;
    EXPECT_TRUE(policy.ends_with("frame-ancestors 'none'")) << path;
  }
  auto js = client.get("/assets/app.js");
  // The content policy belongs to the page; a script file is served without it.
  EXPECT_FALSE(js.has_header("content-security-policy"));
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header("content-type"), "text/javascript");
  EXPECT_FALSE(js.has_header("access-control-expose-headers"));
  EXPECT_EQ(client.get("/icon.png").body, "PNG");
  // A script name of no file (another build's hash) and an escape both answer the page.
  for (const char* path : {"/assets/index-Stale123.js", "/assets/../../etc/passwd"}) {
    auto r = client.get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "<html>index</html>") << path;
    // The type follows the file that is sent and not the requested name, so a stale ".js" address
    // is answered as HTML.
    EXPECT_EQ(r.header("content-type"), "text/html") << path;
    EXPECT_TRUE(r.header("content-security-policy").ends_with("frame-ancestors 'none'")) << path;
  }
  // The index fallback covers reading only. A POST is a 405 both on a file that exists and on a
  // path with no route.
  EXPECT_EQ(client.post("/assets/app.js", "").status, 405);
  EXPECT_EQ(client.post("/api/no-such-route", "{}").status, 405);
  EXPECT_EQ(client.get("/api").json()["name"], "Varnica");
}

TEST(AppRouter, OtherHostsMeetTheAccessControlInsideCors) {
  test::AppTestServer server;
  // The router is built over the running server's state but called directly, because a connection
  // from the test itself would have a loopback peer and not meet the access control.
  auto router = build_app_router(server.shared_state(), std::nullopt);
  http::Request req;
  req.set_target("/api/images");
  req.peer_ip = "192.168.1.20";
  req.headers.set("origin", "http://localhost:5210");
  auto refused = router.handle(req);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(
      refused.body,
      R"({"detail":"Non-localhost requests require a valid JWT token. Pair via QR code to obtain one.","error":"Authentication required"})");
  // The refusal still carries the CORS header. Without it a page on an allowed origin could not
  // read the 401 and its explanation.
  EXPECT_EQ(refused.headers.get("access-control-allow-origin"), "http://localhost:5210");
  EXPECT_FALSE(refused.headers.contains("cache-control"));

  // A valid token for a user of the primary library gets through to the route.
  auto& pool = *server.state().libraries.primary()->pool;
  auto conn = pool.get();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute(
      "INSERT INTO users (id, username, password_hash, access_level, can_write, is_active) "
      "VALUES (5, 'ann', 'x', 'local_network', 1, 1)"));
  // The claims name user 5, the row just inserted, with the same name and access level.
  services::access::Claims claims{5, "ann", "local_network", true, {}, {}, {}};
  // "/api" and "/health" answer a peer on another machine without a token, the latter even for a
  // peer outside the private address ranges.
  http::Request api;
  api.set_target("/api");
  api.peer_ip = "192.168.1.20";
  EXPECT_EQ(router.handle(api).status, 200);
  http::Request health;
  health.set_target("/health");
  health.peer_ip = "203.0.113.9";
  EXPECT_EQ(router.handle(health).status, 200);
  req.headers.set("authorization",
                  "Bearer " + services::access::sign_jwt(claims, server.state().signing_secret));
  // No route has this path, so a 404 where the same peer got a 401 before shows that the token was
  // accepted and the request went on to routing.
  req.set_target("/nothing");
  EXPECT_EQ(router.handle(req).status, 404);
}

TEST(RemoteProxy, RelaysToTheTargetWithTheStoredToken) {
  // Echoes the method and target in the body, so the tests can read from the answer how the proxy
  // rewrote the path.
  test::FakeUpstream upstream([](const test::RecordedRequest& r) {
    if (r.target.starts_with("/missing")) return test::FakeUpstream::response(404, "gone");
    return test::FakeUpstream::response(200, "relayed " + r.method + " " + r.target,
                                        "x-remote: yes\r\n");
  });
  test::AppTestServer server;
  auto client = server.client();
  // Until a target is set, the proxy route exists but answers 502 with a plain text body.
  EXPECT_EQ(client.get("/remote/api/images").status, 502);
  EXPECT_EQ(client.get("/remote/api/images").body, "No remote server configured");

  // The target is replaced in the state of the running server, and the next request uses it
  // without a restart.
  server.state().remote_server->set(
      server::RemoteServerTarget{upstream.base_url(), std::nullopt, std::string("tok")});
  test::LogCapture logs;
  auto r = client.get("/remote/api/images?page=2",
                      {{"x-varnica-pairing-secret", "s"}, {"authorization", "Bearer mine"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "relayed GET /api/images?page=2");
  EXPECT_EQ(r.header("x-remote"), "yes");
  EXPECT_FALSE(r.has_header("cache-control"));
  // The "/remote" prefix is cut off, and what remains is sent as it stands: nothing becomes "/",
  // and the bare question mark in "/x?" is kept, unlike in the add-on proxy.
  EXPECT_EQ(client.get("/remote").body, "relayed GET /");
  EXPECT_EQ(client.get("/remote/x?").body, "relayed GET /x?");
  // A 404 from the remote server is an answer and not a failed connection, so its status and body
  // are relayed, and the check further down finds no proxy log line for it.
  auto missing = client.post("/remote/missing", R"({"a":1})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "gone");

  auto reqs = upstream.requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("x-varnica-pairing-secret"), "s");
  // The host header names the remote server and not the address that the client used.
  EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(upstream.port()));
  std::vector<std::string> auth;
  // Collects the values one by one because the header occurs twice: the client's own comes first,
  // and the stored token is added after it without replacing it.
  for (const auto& [n, v] : reqs[0].headers)
    if (n == "authorization") auth.push_back(v);
  EXPECT_EQ(auth, (std::vector<std::string>{"Bearer mine", "Bearer tok"}));
  EXPECT_EQ(reqs.back().body, R"({"a":1})");
  EXPECT_EQ(logs.count("[Proxy]"), 0u);

  // The proxy sends the stored token on: a page that reached us by a rebound name, or a
  // foreign page posting, is refused before anything is forwarded.
  const std::size_t forwarded = upstream.requests().size();
  auto rebound = client.get("/remote/api/images", {{"host", "evil.example:8790"}});
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.json()["error"], "Host not allowed");
  auto foreign = client.post("/remote/api/images/1/rating", "{}", "application/json",
                             {{"origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.json()["error"], "Origin not allowed");
  EXPECT_EQ(upstream.requests().size(), forwarded);
  // A local host name with a port passes the same check, so it is the name that was refused above
  // and not the presence of a host header.
  EXPECT_EQ(client.get("/remote/ok", {{"host", "localhost:8790"}}).body, "relayed GET /ok");

  auto pre = client.request("OPTIONS", "/remote/anything", "", {});
  EXPECT_EQ(pre.status, 200);
  // The fake remote server never sends this header, so it has to come from the program's own CORS
  // handling.
  EXPECT_TRUE(pre.has_header("access-control-allow-methods"));
}

TEST(RemoteProxy, FallbackOnlyOnTransportErrors) {
  test::FakeUpstream fallback(
      [](const test::RecordedRequest&) { return test::FakeUpstream::response(200, "fallback"); });
  // An address where connections are refused gives a transport error at once, without waiting for
  // a timeout.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::refused_port());
  services::HttpClient client;
  server::RemoteServerSlot slot;
  http::Request req;
  req.set_target("/api/x");
  req.peer_ip = "127.0.0.1";

  // With no fallback, a failed connection ends in a 502 and one warning that names the full
  // address tried.
  slot.set(server::RemoteServerTarget{dead, std::nullopt, std::nullopt});
  {
    test::LogCapture logs;
    auto r = server::proxy_remote_request(req, slot, client);
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("Proxy error: ")) << r.body;
    EXPECT_EQ(logs.count("[WARN] [Proxy] Primary " + dead + "/api/x failed: "), 1u);
  }
  // The primary still fails, but the fallback answers, so the client sees only the 200 and the
  // recovery is logged. The token is set here to check that it does not end up in the log.
  slot.set(server::RemoteServerTarget{dead, fallback.base_url(), std::string("secret-token")});
  {
    test::LogCapture logs;
    auto r = server::proxy_remote_request(req, slot, client);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(logs.count("[INFO] [Proxy] Recovered via fallback " + fallback.base_url() + "/api/x"),
              1u);
    EXPECT_EQ(logs.count("secret-token"), 0u);
  }
  // The base address is joined to the target without tidying: a base ending in "/" plus "/api/x"
  // gives the "//api/x" expected in the log line.
  slot.set(server::RemoteServerTarget{dead, dead + "/", std::nullopt});
  {
    test::LogCapture logs;
    auto r = server::proxy_remote_request(req, slot, client);
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("Proxy error (primary + fallback): ")) << r.body;
    // When both attempts fail, the body carries both errors, separated by " / ".
    EXPECT_NE(r.body.find(" / "), std::string::npos);
    EXPECT_EQ(logs.count("[ERROR] [Proxy] Fallback " + dead + "//api/x also failed: "), 1u);
  }

  // The flag alone is enough for a 400. With both addresses dead, an attempt to connect would have
  // given a 502.
  req.body_too_large = true;
  auto big = server::proxy_remote_request(req, slot, client);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, "Failed to read request body: length limit exceeded");

  // The flag is cleared first so that the 403 can only come from the peer address. The proxy
  // function checks the peer itself and does not leave that to the router.
  req.body_too_large = false;
  req.peer_ip = "192.168.1.20";
  auto lan = server::proxy_remote_request(req, slot, client);
  EXPECT_EQ(lan.status, 403);
  EXPECT_EQ(lan.body, "This endpoint is only accessible from localhost");
}

}  // namespace
}  // namespace varnica::routes
