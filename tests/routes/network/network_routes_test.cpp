// The network settings, the port test and the QR pairing through the real server; the
// local-address probe is pointed at loopback.
#include "app/settings.hpp"
#include "app/state.hpp"
#include "server/access_control.hpp"
#include "server/auth.hpp"
#include "services/events.hpp"
#include "support/app_test_server.hpp"
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

namespace varnica::routes::network {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs each test against its own server, on a clock that moves when the test advances it, so nonce
// ages are exact to the second. Settings are put in through the file rather than the POST route,
// which lets a test store values the route would refuse.
class NetworkRoutes : public ::testing::Test {
 protected:
  NetworkRoutes() : server_(options()) {}
  test::AppTestServer::Options options() {
    test::AppTestServer::Options o;
    o.configure = [this](app::AppState& s) {
      s.clock = &clock_;
      s.local_ip_probe_address = "127.0.0.1";
    };
    return o;
  }
  // Replaces the whole section instead of merging into it, so keys missing from `section` are gone
  // afterwards. Any JSON is accepted, even a plain string. A failed ASSERT leaves only this
  // helper, and the calling test carries on.
  void store_network(const json& section) {
    ASSERT_TRUE(app::update_settings_file(server_.data_dir(), [&](json& s) -> Result<bool> {
      s["network"] = section;
      return true;
    }));
  }
  json stored_network() { return app::load_settings_file(server_.data_dir())["network"]; }
  json get_network() { return server_.client().get("/api/network").json(); }

  // Declared before server_ because the app state holds its address: members are built in this
  // order and destroyed in reverse, so the clock outlives the server.
  test::ManualClock clock_;
  test::AppTestServer server_;
};

// The settings reported while nothing is stored. They are compared as a whole object, so a new key
// or a changed default fails the tests until it is entered here.
const json kDefaults = json::parse(R"({"allow_settings_local_network":false,
  "auth_required_level":"local_network","local_network_enabled":false,"local_port":8790,
  "public_network_enabled":false,"public_port":8791,"upnp_enabled":false})");

TEST_F(NetworkRoutes, SettingsReadWriteAndUrls) {
  EXPECT_EQ(get_network(), json({{"all_local_ips", {"127.0.0.1"}},
                                 {"local_ip", "127.0.0.1"},
                                 {"local_url", nullptr},
                                 {"public_url", nullptr},
                                 {"settings", kDefaults},
                                 {"upnp_status", nullptr}}));
  // An empty update changes no value, yet it writes the defaults out to the file in full.
  auto r = server_.client().post("/api/network", "{}");
  EXPECT_EQ(r.json(),
            json({{"restart_required", true}, {"settings", kDefaults}, {"success", true}}));
  EXPECT_EQ(stored_network(), kDefaults);

  // "mine" is a key the route does not know; it has to show in the answer and survive the update
  // below. Turning upnp_enabled on turns upnp_status from null into an object.
  store_network(
      {{"local_port", 9000}, {"local_network_enabled", true}, {"mine", 1}, {"upnp_enabled", true}});
  json got = get_network();
  EXPECT_EQ(got["local_url"], "http://127.0.0.1:9000");
  EXPECT_EQ(got["settings"]["mine"], 1);
  EXPECT_EQ(got["upnp_status"], json::parse(R"({"external_ip":null,"gateway_found":false})"));
  // A null leaves the stored value alone: local_port stays 9000 while public_port becomes 9100.
  r = server_.client().post("/api/network", R"({"public_port":9100,"local_port":null})");
  EXPECT_EQ(stored_network()["mine"], 1);
  EXPECT_EQ(stored_network()["local_port"], 9000);
  EXPECT_EQ(stored_network()["public_port"], 9100);

  // A level outside the four stops the whole update.
  r = server_.client().post("/api/network", R"({"auth_required_level":"Always","local_port":1})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.json()["detail"],
      "Invalid auth_required_level: Always. Must be one of: none, public, local_network, always");
  // The port 1 sent along is in range by itself, so finding 9000 here shows that nothing is
  // written before the whole body has been checked.
  EXPECT_EQ(stored_network()["local_port"], 9000);
  // A local port that names no port is refused, and one written by hand reads back as the
  // port the server listens on.
  for (const char* body :
       {R"({"local_port":70000})", R"({"local_port":-1})", R"({"local_port":0})"}) {
    r = server_.client().post("/api/network", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["detail"], "local_port must be between 1 and 65535") << body;
  }
  // The upper bound is inclusive. A value of the wrong JSON type, as in the next request, gives
  // 422 instead of the 400 for a value out of range.
  EXPECT_EQ(server_.client().post("/api/network", R"({"local_port":65535})").status, 200);
  EXPECT_EQ(stored_network()["local_port"], 65535);
  EXPECT_EQ(server_.client().post("/api/network", R"({"upnp_enabled":1})").status, 422);
  const std::uint16_t listening = server_.state().port;
  const std::string listening_url = "http://127.0.0.1:" + std::to_string(listening);
  for (const json& stored_port : {json(0), json(70000), json(-5)}) {
    // Written to the file directly, since the POST route refuses all three values.
    store_network({{"local_port", stored_port}, {"local_network_enabled", true}});
    got = get_network();
    EXPECT_EQ(got["settings"]["local_port"], listening) << stored_port;
    EXPECT_EQ(got["local_url"], listening_url) << stored_port;
    EXPECT_EQ(server_.client().get("/api/network/qr-data").json()["local"], listening_url)
        << stored_port;
  }

  // A port that is no number gives the listening port; a mode that is no boolean no URL.
  store_network({{"local_port", "9000"}, {"local_network_enabled", true}});
  EXPECT_EQ(get_network()["local_url"], "http://127.0.0.1:0");
  store_network({{"local_network_enabled", "true"}});
  EXPECT_TRUE(get_network()["local_url"].is_null());
  store_network("text");
  EXPECT_EQ(get_network()["settings"], kDefaults);
  // The section is a string at this point, so the update has to put an object in its place before
  // it can set the key.
  server_.client().post("/api/network", R"({"upnp_enabled":true})");
  EXPECT_EQ(stored_network()["upnp_enabled"], true);
}

TEST_F(NetworkRoutes, NoLocalAddressGivesNulls) {
  // Changed after the server was built, so the test relies on the probe address being read at
  // request time.
  server_.state().local_ip_probe_address = "no address";
  const json got = get_network();
  EXPECT_TRUE(got["local_ip"].is_null());
  EXPECT_EQ(got["all_local_ips"], json::array());
  const json qr = server_.client().get("/api/network/qr-data").json();
  EXPECT_TRUE(qr["local"].is_null());
  EXPECT_TRUE(qr["public"].is_null());
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(qr["nonce"].get<std::string>().size(), 36u);
}

TEST_F(NetworkRoutes, PortTest) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the initialiser, so the kernel picks a free one; getsockname then reads
  // back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int busy = ntohs(addr.sin_port);

  auto test_port = [&](const std::string& body) {
    return server_.client().post("/api/network/test-port", body);
  };
  json r = test_port(json{{"port", busy}}.dump()).json();
  EXPECT_EQ(r["available"], false);
  EXPECT_EQ(r["port"], busy);
  // 98 is EADDRINUSE on Linux, which ties this text to that platform.
  EXPECT_EQ(r["error"], "Address already in use (os error 98)");
  ::close(fd);
  // Asked twice because the check must give the port back: if it kept its socket open, the second
  // answer would be "in use".
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(test_port(json{{"port", busy}}.dump()).json(),
              json({{"available", true}, {"error", nullptr}, {"port", busy}}));
  }
  // Port 0 counts as available, as binding to it lets the kernel choose. 65536 is one more than 16
  // bits hold and fails as a malformed body.
  EXPECT_EQ(test_port(R"({"port":0})").json()["available"], true);
  EXPECT_EQ(test_port(R"({"port":65536})").status, 422);
  EXPECT_EQ(test_port("{}").status, 422);
}

TEST_F(NetworkRoutes, QrNonceBecomesADeviceTokenOnce) {
  json qr = server_.client().get("/api/network/qr-data").json();
  EXPECT_EQ(qr["type"], "varnica");
  EXPECT_EQ(qr["version"], 2);
  EXPECT_EQ(qr["name"], "Varnica");
  // The QR data carries the local URL although local_network_enabled is false by default, where
  // GET /api/network gives null.
  EXPECT_EQ(qr["local"], "http://127.0.0.1:8790");
  EXPECT_EQ(qr["auth"], true);
  EXPECT_TRUE(qr["fingerprint"].is_null());
  EXPECT_TRUE(qr["cert_fingerprint"].is_null());
  EXPECT_EQ(qr["nonce_expires"], services::rfc3339_utc(clock_.now() + 300s));
  EXPECT_TRUE(std::regex_match(
      qr["nonce"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));

  auto verify = [&](const json& nonce) {
    return server_.client().post("/api/network/verify-handshake", json{{"nonce", nonce}}.dump());
  };
  // Exactly at the limit the nonce still works; the expiry case further down uses 301 s.
  clock_.advance(300s);
  auto r = verify(qr["nonce"]);
  ASSERT_EQ(r.status, 200) << r.body;
  const json answer = r.json();
  EXPECT_EQ(answer["serverId"], server_.state().libraries.primary()->uuid);
  EXPECT_EQ(answer["serverName"], "Local Library");
  EXPECT_EQ(answer["verified"], true);
  // The first success used the nonce up, so the second try gets the answer for an unknown one.
  r = verify(qr["nonce"]);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"],
            "Invalid handshake nonce. It may have already been used or never existed.");

  // The token passes the identity check until its device is revoked.
  auto& pool = *server_.state().libraries.primary()->pool;
  http::Headers headers;
  headers.set("authorization", "Bearer " + answer["token"].get<std::string>());
  auto claims = server::authenticate_request(server_.state().signing_secret, headers, pool);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->username, "Android device");
  EXPECT_EQ(claims->access_level, "local_network");
  EXPECT_TRUE(claims->can_write);
  // The token carries no expiry of its own; revoking the device is what ends it, as shown below.
  EXPECT_FALSE(claims->exp);
  EXPECT_FALSE(claims->scope);
  ASSERT_TRUE(claims->device_id);
  // The access control lets a phone on the LAN pair without a credential and then admits
  // it with the token.
  const server::AccessControl gate(
      server_.state().signing_secret, [] { return false; },
      [&pool](const services::access::Claims& c) {
        // Looks the credential up in the database at each check, which is how the gate notices the
        // revocation later on.
        return server::check_credential_identity(c, pool);
      });
  const std::string bearer = "Bearer " + answer["token"].get<std::string>();
  server::AccessFacts facts;
  facts.method = "POST";
  facts.path = "/api/network/verify-handshake";
  facts.peer_ip = "192.168.1.20";
  // check returns the refusal, so a false result means the request is admitted.
  EXPECT_FALSE(gate.check(facts));
  facts.method = "GET";
  facts.path = "/api/images";
  // The same phone without a credential is refused here, so the exemption above belongs to the
  // handshake request and not to the LAN address.
  EXPECT_TRUE(gate.check(facts));
  facts.authorization = bearer;
  EXPECT_FALSE(gate.check(facts));
  {
    auto conn = pool.get();
    auto fingerprint = conn->get().query_value<std::string>(
        "SELECT public_key_fingerprint FROM paired_devices WHERE device_id = ?1",
        *claims->device_id);
    // Both layers are tested because the double dereference below needs a value in each.
    ASSERT_TRUE(fingerprint && *fingerprint);
    EXPECT_EQ(**fingerprint, "legacy-qr:" + *claims->device_id);
    // Has no WHERE clause and so revokes every device; only one has been paired so far.
    ASSERT_TRUE(conn->get().execute("UPDATE paired_devices SET revoked_at = datetime('now')"));
  }
  // The headers and the token are the same as before and only the database row has changed, so a
  // valid signature alone is not enough.
  EXPECT_FALSE(server::authenticate_request(server_.state().signing_secret, headers, pool));
  EXPECT_TRUE(gate.check(facts));

  // A nonce 301 s old has expired, and is gone afterwards; others stay valid meanwhile.
  const json old_nonce = server_.client().get("/api/network/qr-data").json()["nonce"];
  clock_.advance(200s);
  const json young_nonce = server_.client().get("/api/network/qr-data").json()["nonce"];
  // The old nonce is now 200 + 101 = 301 s old and the young one 101 s, so only the first is past
  // the 300 s limit.
  clock_.advance(101s);
  r = verify(old_nonce);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], "Handshake nonce has expired");
  // The failed try removed the expired nonce, so asking again gives the message for an unknown
  // one.
  EXPECT_EQ(verify(old_nonce).json()["detail"],
            "Invalid handshake nonce. It may have already been used or never existed.");
  const json second = verify(young_nonce).json();
  EXPECT_NE(second["token"], answer["token"]);
  EXPECT_EQ(server_.client().post("/api/network/verify-handshake", "{}").status, 422);

  store_network({{"auth_required_level", "public"}, {"local_port", 9001}});
  qr = server_.client().get("/api/network/qr-data").json();
  // At level "public" the LAN needs no credential, so the phone is told that none is required; the
  // default level gave true above.
  EXPECT_EQ(qr["auth"], false);
  EXPECT_EQ(qr["local"], "http://127.0.0.1:9001");
}

}  // namespace
}  // namespace varnica::routes::network
