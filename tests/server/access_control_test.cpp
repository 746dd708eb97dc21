/*
 * Feeds tables of requests to AccessControl::check and compares the refusal's status and text with
 * what each row expects. A row names a method, a path, a peer address and a kind of credential;
 * run() signs the matching token with the secret the gate holds and fills in the AccessFacts, and
 * expect_all() judges the answer. The gate is called directly, with no server or socket, and its
 * LAN setting and identity check are stand-alone callbacks. The last tests cover the Host and
 * Origin rules for loopback callers, the list of allowed origins and the JSON body of a refusal.
 */
#include "server/access_control.hpp"

#include "server/cors.hpp"
#include "services/access/claims.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::server {
namespace {

using services::access::Claims;
using services::access::sign_jwt;

// Signs the tokens and is given to the gate, so a refused token here fails for its claims, its
// place or its form, not for its key.
const std::string kSecret = "secret-text";
const char* kLan = "192.168.1.20";
const char* kCgnat = "100.64.3.4";
// An IPv6 unique local address (fc00::/7), which also counts as the local network.
const char* kTailnet = "fd7a:115c:a1e0::1";
const char* kMappedLan = "::ffff:10.0.0.1";
// From a range reserved for documentation; here it takes the part of a peer outside the local
// network.
const char* kPublic = "203.0.113.5";

// Failure messages print the number, not the name, so the order matters when reading them: "cred
// 4" is MediaInQuery.
enum class Cred { None, Writer, Reader, LanWriter, MediaInQuery, MediaInHeader, Revoked, Garbage };

struct Case {
  const char* method;
  const char* path;
  const char* peer;  // nullptr: no connection information
  Cred cred;
  int status;  // 0: passes
  // Left null, the refusal's text is not checked, only its status.
  const char* error = nullptr;
};

class AccessControlTest : public ::testing::Test {
 protected:
  // Builds a gate whose LAN setting is fixed for the test. The identity callback hands claims back
  // unchanged, except for the username "revoked", which gets an empty optional as a disabled
  // account would.
  AccessControl gate(bool allow_lan_settings) {
    return AccessControl(
        kSecret, [allow_lan_settings] { return allow_lan_settings; },
        [](const Claims& c) {
          return c.username == "revoked" ? std::optional<Claims>() : std::optional<Claims>(c);
        },
        clock_);
  }

  // Turns one row into the facts of a request and returns the gate's refusal, or nothing when the
  // request passes. Host and origin stay unset here; the test for local requests sets them itself.
  std::optional<AccessRefusal> run(const AccessControl& g, const Case& c) {
    std::string query;
    AccessFacts f{c.method, c.path, "", {}, {}, {}, {}};
    // A null peer leaves peer_ip unset, which is how a request without connection information
    // looks; building a string from the null pointer would be undefined behaviour.
    if (c.peer) f.peer_ip = c.peer;
    // The fields run user id, username, access level, write permission, scope, device id, expiry.
    // None of these tokens has an expiry, so the clock plays no part in the results.
    Claims writer{1, "w", "public", true, {}, {}, {}};
    Claims reader{2, "r", "public", false, {}, {}, {}};
    Claims lan{3, "l", "local_network", true, {}, {}, {}};
    Claims media{4, "m", "public", false, std::string("media"), {}, {}};
    Claims revoked{5, "revoked", "public", true, {}, {}, {}};
    switch (c.cred) {
      case Cred::None:
        break;
      case Cred::Writer:
        f.authorization = "Bearer " + sign_jwt(writer, kSecret);
        break;
      case Cred::Reader:
        // The lower-case scheme is deliberate: the Reader rows that pass also show that "bearer"
        // is accepted.
        f.authorization = "bearer " + sign_jwt(reader, kSecret);
        break;
      case Cred::LanWriter:
        f.authorization = "Bearer " + sign_jwt(lan, kSecret);
        break;
      case Cred::MediaInQuery:
        // The good token comes second in the query and a junk one follows it, so a pass shows that
        // the first token piece is found behind other parameters and that later ones are ignored.
        query = "size=2&token=" + sign_jwt(media, kSecret) + "&token=junk";
        break;
      case Cred::MediaInHeader:
        f.authorization = "Bearer " + sign_jwt(media, kSecret);
        break;
      case Cred::Revoked:
        // This token is well signed and may write; only the identity callback turns it down.
        f.authorization = "Bearer " + sign_jwt(revoked, kSecret);
        break;
      case Cred::Garbage:
        // Both places hold junk first. The good media token behind "token=junk" must not rescue
        // the request, so even GET /api/images/3/file ends in 401.
        f.authorization = "Bearer abc.def.ghi";
        query = "token=junk&token=" + sign_jwt(media, kSecret);
        break;
    }
    f.query = query;
    return g.check(f);
  }

  // Checks the rows one by one. A request that passes against expectation ends the whole call,
  // because the lines after ASSERT_TRUE read the refusal; a wrong status or text is reported and
  // the next row still runs.
  void expect_all(const AccessControl& g, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
      auto r = run(g, c);
      std::string where = std::string(c.method) + " " + c.path + " from " +
                          (c.peer ? c.peer : "(none)") + " cred " +
                          std::to_string(static_cast<int>(c.cred));
      if (c.status == 0) {
        EXPECT_FALSE(r) << where << " refused: " << (r ? r->error : "");
      } else {
        ASSERT_TRUE(r) << where << " passed";
        EXPECT_EQ(r->status, c.status) << where;
        if (c.error) {
          EXPECT_EQ(r->error, c.error) << where;
        }
      }
    }
  }

  test::ManualClock clock_;
};

// The texts go with fixed statuses in these tables: kAuth with 401, kHost and kWrite with 403.
// They tell the two kinds of 403 apart, which the status alone cannot.
constexpr const char* kAuth = "Authentication required";
constexpr const char* kHost = "This endpoint is only accessible from localhost";
constexpr const char* kWrite = "Write access required";

// Where two rules could refuse a request, the expected text shows which one speaks first. Login is
// free without a token, yet a Reader posting to it gets kWrite, so the read-only rule comes before
// the exemption. Likewise a Reader posting to cast/install gets kWrite where a Writer gets kHost,
// though audio-gain answers the Reader with kHost.
TEST_F(AccessControlTest, StepsInOrder) {
  // LAN settings are off, so host-only paths refuse LAN callers even with a write token;
  // LanSettingsExemption covers the other setting.
  auto g = gate(false);
  // A local_network token sent from a public address counts as no token: /api/images gives 401,
  // while /api/settings/svp still passes because it needs none. Near-miss paths pin the matching:
  // svp/presets is free but svpx is host-only, and librariesx escapes the rule for library writes.
  // The path c%61st decodes to "cast" and must be refused like the plain spelling.
  expect_all(
      g,
      {
          // Cheap passes: OPTIONS, public prefixes (no "/" needed), the API root.
          {"OPTIONS", "/api/users", kPublic, Cred::None, 0},
          {"GET", "/docs-old", kPublic, Cred::None, 0},
          {"GET", "/thumbnailsX", kPublic, Cred::None, 0},
          {"GET", "/watch/x", kPublic, Cred::None, 0},
          {"GET", "/watch", kPublic, Cred::None, 401, kAuth},
          {"GET", "/api", kPublic, Cred::None, 0},
          {"GET", "/api/", kPublic, Cred::None, 401, kAuth},
          {"GET", "/apix", kLan, Cred::None, 401, kAuth},
          {"GET", "/", kLan, Cred::None, 401, kAuth},
          {"GET", "/api/images", nullptr, Cred::None, 401, kAuth},
          // The local host may do everything.
          {"DELETE", "/api/device-pairing/devices/1", "127.0.0.1", Cred::None, 0},
          {"GET", "/api/users", "::1", Cred::None, 0},
          {"GET", "/api/users", "::ffff:127.0.0.1", Cred::None, 0},
          // Tokens from other hosts, by level and zone.
          {"GET", "/api/images", kLan, Cred::Writer, 0},
          {"GET", "/api/images", kCgnat, Cred::LanWriter, 0},
          {"GET", "/api/images", kTailnet, Cred::LanWriter, 0},
          {"GET", "/api/images", kMappedLan, Cred::LanWriter, 0},
          {"GET", "/api/images", kPublic, Cred::LanWriter, 401, kAuth},
          {"GET", "/api/settings/svp", kPublic, Cred::LanWriter, 0},
          {"GET", "/api/users", kPublic, Cred::LanWriter, 403, kHost},
          {"GET", "/api/images", kLan, Cred::Revoked, 401, kAuth},
          {"GET", "/api/images", kLan, Cred::Garbage, 401, kAuth},
          // Media tokens: GET under /api/images/ in the first token piece only.
          {"GET", "/api/images/3/file", kPublic, Cred::MediaInQuery, 0},
          {"HEAD", "/api/images/3/file", kPublic, Cred::MediaInQuery, 401, kAuth},
          {"GET", "/api/tags", kPublic, Cred::MediaInQuery, 401, kAuth},
          {"GET", "/api/images/3/file", kPublic, Cred::MediaInHeader, 401, kAuth},
          {"GET", "/api/images/3/file", kPublic, Cred::Garbage, 401, kAuth},
          // Read-only credentials.
          {"POST", "/api/users/login", kLan, Cred::Reader, 403, kWrite},
          {"POST", "/api/images/1/rating", kLan, Cred::Reader, 403, kWrite},
          {"GET", "/api/images", kLan, Cred::Reader, 0},
          {"POST", "/api/users/verify", kLan, Cred::Reader, 0},
          {"POST", "/api/settings/audio-gain", kLan, Cred::Reader, 403, kHost},
          // Exempt paths need nothing; host-only ones refuse with 403, not 401.
          {"POST", "/api/users/login", kLan, Cred::None, 0},
          {"GET", "/api/settings/svp/presets", kLan, Cred::None, 0},
          {"GET", "/api/settings/svpx", kLan, Cred::None, 403, kHost},
          {"POST", "/api/device-pairing/desktop-sessions/abc/deliver", kLan, Cred::None, 0},
          {"GET", "/api/device-pairing/desktop-sessions/abc/deliver", kLan, Cred::None, 403, kHost},
          {"GET", "/api/users", kLan, Cred::None, 403, kHost},
          {"GET", "/api/settings", kLan, Cred::Writer, 403, kHost},
          // Library reads follow the token rules; library writes are host-only.
          {"GET", "/api/libraries", kLan, Cred::Writer, 0},
          {"GET", "/api/libraries/abc", kLan, Cred::Writer, 0},
          {"POST", "/api/libraries", kLan, Cred::Writer, 403, kHost},
          {"PATCH", "/api/libraries/abc", kLan, Cred::Writer, 403, kHost},
          {"DELETE", "/api/libraries/abc", kLan, Cred::Writer, 403, kHost},
          {"POST", "/api/libraries/abc/mount", kLan, Cred::Writer, 403, kHost},
          {"POST", "/api/libraries/abc/unmount", kPublic, Cred::Writer, 403, kHost},
          {"POST", "/api/librariesx", kLan, Cred::Writer, 0},
          {"POST", "/api/libraries", "127.0.0.1", Cred::None, 0},
          // Add-on changes run pip and start processes: host only, whatever the token.
          {"GET", "/api/addons", kLan, Cred::Writer, 0},
          {"GET", "/api/addons/cast", kLan, Cred::Writer, 0},
          {"GET", "/api/addons/cast/api/health", kLan, Cred::Writer, 0},
          {"POST", "/api/addons/cast/install", kLan, Cred::Writer, 403, kHost},
          {"POST", "/api/addons/lada/install/cancel", kLan, Cred::Writer, 403, kHost},
          {"POST", "/api/addons/c%61st/start", kLan, Cred::Writer, 403, kHost},
          {"POST", "/api/addons/cast/stop", kTailnet, Cred::LanWriter, 403, kHost},
          {"POST", "/api/addons/cast/update", kPublic, Cred::Writer, 403, kHost},
          {"POST", "/api/addons/cast/uninstall", kLan, Cred::Writer, 403, kHost},
          {"POST", "/api/addons/cast/start", "127.0.0.1", Cred::None, 0},
          // Cast settings: reads are free, writes want this machine or a write credential.
          {"GET", "/api/settings/cast", kLan, Cred::None, 0},
          {"POST", "/api/settings/cast", kLan, Cred::None, 401, kAuth},
          {"POST", "/api/settings/cast/install", kPublic, Cred::None, 403, kHost},
          {"POST", "/api/settings/cast/install", kLan, Cred::Writer, 403, kHost},
          {"POST", "/api/settings/cast/install", kLan, Cred::Reader, 403, kWrite},
          {"POST", "/api/settings/cast", kLan, Cred::Writer, 0},
          {"POST", "/api/settings/cast/install", "127.0.0.1", Cred::None, 0},
          {"GET", "/api/cast-media/x/file/media.mp4", kPublic, Cred::None, 0},
      });
}

// Once a port is open to the public zone, the exempt settings routes' writes want a bearer
// token there; the LAN keeps them free, and reads stay free everywhere.
TEST_F(AccessControlTest, PublicZoneWritesOfExemptSettingsNeedAToken) {
  auto g = gate(false);
  // Every route is tried with the same six callers, so a new exempt route that accepts writes
  // needs just one more line here.
  for (const auto& [method, path] : std::vector<std::pair<const char*, const char*>>{
           {"POST", "/api/settings/family-mode/lock"},
           {"POST", "/api/settings/family-mode/unlock"},
           {"POST", "/api/settings/transcode/play"},
           {"POST", "/api/settings/transcode/stop"},
           {"POST", "/api/settings/optical-flow/stop"},
           {"POST", "/api/settings/svp/play"},
           {"POST", "/api/settings/svp"},
           {"POST", "/api/settings/whisper/generate"},
           {"POST", "/api/settings/whisper"},
           {"POST", "/api/settings/saved-searches"},
           {"DELETE", "/api/settings/saved-searches/abc"},
           {"POST", "/api/settings/video-playback"},
       }) {
    // The public zone tells an unusable credential from a weak one. No token, a local_network
    // token and a media token all give 401, while a valid read-only token is recognised and gives
    // 403. The last row sends the same write from the LAN without a token, and it passes.
    expect_all(g, {
                      {method, path, kPublic, Cred::None, 401, kAuth},
                      {method, path, kPublic, Cred::LanWriter, 401, kAuth},
                      {method, path, kPublic, Cred::MediaInQuery, 401, kAuth},
                      {method, path, kPublic, Cred::Reader, 403, kWrite},
                      {method, path, kPublic, Cred::Writer, 0},
                      {method, path, kLan, Cred::None, 0},
                  });
  }
  // Three POSTs stay free even in the public zone: video-info, login and the pairing exchange. The
  // last two have to work for a caller that has no token yet.
  expect_all(g,
             {
                 {"GET", "/api/settings/family-mode", kPublic, Cred::None, 0},
                 {"GET", "/api/settings/saved-searches", kPublic, Cred::None, 0},
                 {"GET", "/api/settings/transcode/stream/s/playlist.m3u8", kPublic, Cred::None, 0},
                 {"POST", "/api/settings/video-info", kPublic, Cred::None, 0},
                 {"GET", "/api/settings/util/dimensions", kPublic, Cred::None, 0},
                 {"POST", "/api/users/login", kPublic, Cred::None, 0},
                 {"POST", "/api/device-pairing/exchange", kPublic, Cred::None, 0},
             });
}

// Creating a share asks what a read of the image routes asks: a read-only token will do.
TEST_F(AccessControlTest, ShareCreationWantsAReadCredential) {
  auto g = gate(false);
  // The exception covers the create path alone: a Reader posting to another share path, such as
  // abc/sync, still gets kWrite. It also does not widen who counts as a reader, so media tokens
  // and local_network tokens from a public address give 401.
  expect_all(g, {
                    {"POST", "/api/share/create", kLan, Cred::Reader, 0},
                    {"POST", "/api/share/create", kPublic, Cred::Reader, 0},
                    {"POST", "/api/share/create", kLan, Cred::Writer, 0},
                    {"POST", "/api/share/create", kLan, Cred::None, 401, kAuth},
                    {"POST", "/api/share/create", kPublic, Cred::LanWriter, 401, kAuth},
                    {"POST", "/api/share/create", kPublic, Cred::MediaInQuery, 401, kAuth},
                    {"POST", "/api/share/abc/sync", kLan, Cred::Reader, 403, kWrite},
                    {"GET", "/api/share/abc/info", kPublic, Cred::None, 0},
                });
}

// The same GET /api/settings with a Writer token from the LAN that gives 403 in StepsInOrder
// passes here. The setting opens host-only paths only for a LAN peer that also has a token:
// without one, or from a public address, the answer is still kHost. Device pairing, direct files,
// model downloads and add-on installs stay closed to the LAN either way.
TEST_F(AccessControlTest, LanSettingsExemption) {
  auto g = gate(true);
  expect_all(g, {
                    {"GET", "/api/settings", kLan, Cred::Writer, 0},
                    {"PATCH", "/api/network/config", kLan, Cred::Writer, 0},
                    {"POST", "/api/libraries/abc/mount", kLan, Cred::Writer, 0},
                    {"GET", "/api/users", kLan, Cred::Writer, 0},
                    {"GET", "/api/users", kLan, Cred::None, 403, kHost},
                    {"GET", "/api/device-pairing/devices", kLan, Cred::Writer, 403, kHost},
                    {"GET", "/api/direct-files/x", kLan, Cred::Writer, 403, kHost},
                    {"GET", "/api/settings", kPublic, Cred::Writer, 403, kHost},
                    {"POST", "/api/settings/models/download", kLan, Cred::Writer, 403, kHost},
                    {"GET", "/api/settings/models", kLan, Cred::Writer, 0},
                    {"POST", "/api/addons/cast/install", kLan, Cred::Writer, 403, kHost},
                });
}

// Loopback callers need no token, so a web page open in a browser on the same machine could
// otherwise use that freedom. The Host check stops foreign names that resolve to this machine, and
// the Origin check stops writes sent by other sites' pages.
TEST_F(AccessControlTest, LocalRequestsMustNameTheServerLocallyAndComeFromOurPages) {
  auto g = gate(false);
  // An unset host or origin means the header is absent, which passes. Status 0 again means that
  // the request passes.
  struct LocalCase {
    const char* method;
    std::optional<std::string> host, origin;
    int status;
  };
  const LocalCase cases[] = {
      {"GET", "localhost:8790", {}, 0},
      {"GET", "127.0.0.1:8790", {}, 0},
      {"GET", "[::1]:8790", {}, 0},
      {"GET", "app.localhost", {}, 0},
      {"GET", "192.168.1.5:8790", {}, 0},
      {"GET", {}, {}, 0},
      {"GET", "evil.example:8790", {}, 403},
      {"GET", "localhost.evil.example", {}, 403},
      {"POST", "localhost:8790", std::string("http://localhost:5210"), 0},
      {"POST", "localhost:8790", std::string("varnica://localhost"), 0},
      {"POST", "192.168.1.5:8790", std::string("http://192.168.1.5:8790"), 0},
      {"POST", "localhost:8790", std::string("https://evil.example"), 403},
      {"GET", "localhost:8790", std::string("https://evil.example"), 0},
      {"POST", "localhost:8790", {}, 0},
  };
  for (const auto& c : cases) {
    // The peer is loopback and there is no token, so any refusal comes from the host or the
    // origin.
    AccessFacts f{c.method, "/api/images", "", std::string("127.0.0.1"), {}, c.host, c.origin};
    auto r = g.check(f);
    EXPECT_EQ(r ? r->status : 0, c.status)
        << c.method << " host " << c.host.value_or("-") << " origin " << c.origin.value_or("-");
  }
}

TEST(Cors, AllowedOrigins) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:5210", true},     {"http://127.0.0.1:8790", true},
      {"http://localhost", true},          {"http://127.0.0.1", true},
      {"varnica://localhost", true},       {"http://varnica.localhost", true},
      {"https://varnica.localhost", true}, {"http://localhostevil", false},
      {"https://localhost", false},        {"http://[::1]", false},
      {"http://192.168.1.5:8790", false},  {"", false},
      {"http://localhost:\x80", false},
  };
  for (const auto& [origin, allowed] : cases)
    EXPECT_EQ(is_allowed_origin(origin), allowed) << origin;
}

// The struct takes the error before the detail, but the JSON puts the detail first. The comparison
// is on the exact text, so key order and the escaping of quotes are both fixed.
TEST(AccessRefusal, BodyHasDetailThenError) {
  AccessRefusal r{401, "E", "D \"q\""};
  EXPECT_EQ(r.body(), R"({"detail":"D \"q\"","error":"E"})");
}

}  // namespace
}  // namespace varnica::server
