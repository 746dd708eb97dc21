// A desktop pairs through a grant that a LAN user with write access issues, and the device
// token it gets is accepted by the access control until the host revokes the device.
#include "core/encoding.hpp"
#include "routes/device_pairing/pairing_support.hpp"
#include "services/device_pairing/desktop_sessions.hpp"
#include "services/device_pairing/pairing_keys.hpp"
#include "support/app_test_server.hpp"
#include "support/manual_clock.hpp"
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::test {
namespace {

using nlohmann::json;

// Gives each test its own server, client and desktop key pair. The tests act as different callers
// through headers: a request with the peer header comes from a LAN address, and one without it is
// treated as the host, which may list and revoke devices. server_ is declared before http_ because
// the client is created from it.
class PairingTest : public ::testing::Test {
 protected:
  AppTestServer server_{AppTestServer::with_peer_header()};
  HttpClient http_ = server_.client();
  DesktopKeys keys_ = make_desktop_keys();

  // An empty token leaves the authorization header out altogether, which is how the tests make an
  // anonymous LAN request.
  static HeaderList lan(const std::string& token = "") {
    HeaderList h = {{AppTestServer::kTestPeerHeader, "192.168.1.40"}};
    if (!token.empty()) h.push_back({"authorization", "Bearer " + token});
    return h;
  }
  // Creates the account as the host, then logs in from the LAN and returns the session token. The
  // creation response isn't checked, so a failure there shows up as a failed login.
  std::string user_token(const std::string& name, bool can_write) {
    http_.post(
        "/api/users",
        json{{"username", name}, {"password", "Secret123"}, {"can_write", can_write}}.dump());
    auto r =
        http_.post("/api/users/login", json{{"username", name}, {"password", "Secret123"}}.dump(),
                   "application/json", lan());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["token"];
  }
  // Requests a grant for the fixture's desktop keys. The display name is padded on purpose, so
  // that the device list can later show it trimmed.
  HttpResponse issue(const std::string& token, const std::string& session = "session-1") {
    json body = {{"desktopSessionId", session},
                 {"displayName", "  Office PC "},
                 {"signingPublicKeySpki", keys_.signing_spki},
                 {"encryptionPublicKeySpki", keys_.encryption_spki},
                 {"publicKeyFingerprint", keys_.fingerprint},
                 {"requestedScope", "local_network_write"}};
    return http_.post("/api/device-pairing/grants", body.dump(), "application/json", lan(token));
  }
  // Takes only grantId from the grant; the secret and signature are separate arguments so a test
  // can spoil one and keep the other valid. No bearer token is sent, and the peer address differs
  // from the issuer's, as the desktop has no account here. The grant must contain grantId, because
  // reading a missing key from a const json object is not allowed.
  HttpResponse exchange(const json& grant, const std::string& secret,
                        const std::string& signature) {
    json body = {{"grantId", grant["grantId"]}, {"grantSecret", secret}, {"signature", signature}};
    return http_.post("/api/device-pairing/exchange", body.dump(), "application/json",
                      {{AppTestServer::kTestPeerHeader, "192.168.1.41"}});
  }
  // Opens a further connection to the server's own database file, so tests can inspect rows and
  // change them behind the routes.
  db::Connection main_db() { return open_database(server_.data_dir() / "library.db"); }
};

// Follows one device from grant to revocation and on to a second pairing. The steps build on each
// other: the failed exchanges must leave the grant usable for the successful one, and the device
// token must work before revocation for its later refusal to mean anything.
TEST_F(PairingTest, GrantExchangeGivesADeviceTokenUntilTheDeviceIsRevoked) {
  const std::string writer = user_token("owner", true);
  auto issued = issue(writer);
  ASSERT_EQ(issued.status, 200) << issued.body;
  const json grant = issued.json();
  // Looks at the raw text because the parsed json object sorts its keys and would lose the order
  // in which the fields were sent.
  EXPECT_EQ(issued.body.substr(0, 12), R"({"serverId":)");
  EXPECT_EQ(grant["grantSecret"].get<std::string>().size(), 43u);
  auto conn = main_db();
  EXPECT_EQ(*conn.query_value<std::string>(
                "SELECT detail FROM device_pairing_audit WHERE event_type = 'grant_issued'"),
            "authorized by owner for session session-1");

  const std::string proof = sign_raw(keys_.signing.get(), grant["challenge"].get<std::string>());
  // A wrong secret gets the same answer as an unknown grant id, even with a valid proof.
  EXPECT_EQ(exchange(grant, "wrong-secret", proof).json()["detail"],
            "Pairing grant does not exist");
  auto bad_proof = exchange(grant, grant["grantSecret"], sign_raw(keys_.signing.get(), "other"));
  EXPECT_EQ(bad_proof.status, 401);
  EXPECT_EQ(bad_proof.json()["detail"], "Desktop proof-of-possession failed");

  auto done = exchange(grant, grant["grantSecret"], proof);
  ASSERT_EQ(done.status, 200) << done.body;
  const json device = done.json();
  EXPECT_EQ(device["success"], true);
  EXPECT_EQ(device["serverName"], "Local Library");
  const std::string device_token = device["token"];
  EXPECT_EQ(http_.get("/api/directories", lan(device_token)).status, 200);
  // Both values are wrong, yet the answer is about reuse, so the consumed state is checked before
  // the secret and the signature.
  EXPECT_EQ(exchange(grant, "wrong", "wrong").json()["detail"],
            "Pairing grant has already been used");

  const json listed = http_.get("/api/device-pairing/devices").json()["devices"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["deviceId"], device["deviceId"]);
  EXPECT_EQ(listed[0]["displayName"], "Office PC");
  EXPECT_TRUE(listed[0]["revokedAt"].is_null());
  // Write access isn't enough from the LAN; the device list is refused there.
  EXPECT_EQ(http_.get("/api/device-pairing/devices", lan(writer)).status, 403);

  // A grant the device issued dies with it; a consumed one stays.
  auto by_device = issue(device_token, "session-2");
  ASSERT_EQ(by_device.status, 200) << by_device.body;
  const std::string device_id = device["deviceId"];
  EXPECT_EQ(http_.del("/api/device-pairing/devices/" + device_id).body, R"({"success":true})");
  // Revocation takes effect on the token at once, both at the access control and at the verify
  // route.
  EXPECT_EQ(http_.get("/api/directories", lan(device_token)).status, 401);
  EXPECT_EQ(http_.post("/api/users/verify", json{{"token", device_token}}.dump()).status, 401);
  EXPECT_EQ(http_.del("/api/device-pairing/devices/" + device_id).json()["detail"],
            "Paired device does not exist or is already revoked");
  EXPECT_EQ(query_int(conn,
                      "SELECT COUNT(*) FROM device_pairing_grants WHERE "
                      "authorized_by_device_id IS NOT NULL"),
            0);
  // Still one row after two delete calls: the refused second one records no further revocation.
  EXPECT_EQ(query_int(conn,
                      "SELECT COUNT(*) FROM device_pairing_audit WHERE event_type = "
                      "'device_revoked' AND detail = 'revoked from host settings'"),
            1);

  // The same keys pair again: same row, new id, revocation cleared.
  const json again = issue(writer, "session-3").json();
  auto renewed = exchange(again, again["grantSecret"],
                          sign_raw(keys_.signing.get(), again["challenge"].get<std::string>()));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_NE(renewed.json()["deviceId"], device["deviceId"]);
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM paired_devices WHERE revoked_at IS NULL"), 1);
}

// Checks who may issue a grant, then that the issuer's rights are looked at again when the grant
// is redeemed. One grant serves all the later steps, which works only because a refused exchange
// doesn't consume it.
TEST_F(PairingTest, GrantsNeedAWritingCallerWhoStillStandsAtTheExchange) {
  EXPECT_EQ(issue("").json()["detail"], "Missing Authorization header");
  const std::string reader = user_token("reader", false);
  EXPECT_EQ(issue(reader).status, 403);  // the gate's write check

  const std::string writer = user_token("owner", true);
  const json grant = issue(writer).json();
  auto conn = main_db();
  // Takes the right away after issuing, so the secret and proof below are still correct and only
  // the issuer's standing can fail.
  conn.execute("UPDATE users SET can_write = 0 WHERE username = 'owner'").value();
  auto refused = exchange(grant, grant["grantSecret"],
                          sign_raw(keys_.signing.get(), grant["challenge"].get<std::string>()));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json()["detail"], "Pairing authorization was revoked");
  EXPECT_EQ(query_int(conn, "SELECT COUNT(*) FROM device_pairing_grants WHERE consumed_at IS NULL"),
            1);

  // Expired at expires_at itself; too-large fields are refused before any lookup.
  conn.execute("UPDATE users SET can_write = 1").value();
  // Sets expiry to the current second, so the exchange arrives at or after it. Write access had to
  // be restored first, or the revoked authorization could be reported instead. The signature "x"
  // doesn't matter, since expiry is reported before the proof is judged.
  conn.execute("UPDATE device_pairing_grants SET expires_at = strftime('%s','now')").value();
  EXPECT_EQ(exchange(grant, grant["grantSecret"], "x").json()["detail"],
            "Pairing grant has expired");
  // 65 characters are refused for size, while 64 pass that check and reach the lookup, which finds
  // nothing.
  EXPECT_EQ(exchange({{"grantId", std::string(65, 'a')}}, "s", "x").json()["detail"],
            "Pairing exchange field is too large");
  EXPECT_EQ(exchange({{"grantId", std::string(64, 'a')}}, "s", "x").json()["detail"],
            "Pairing grant does not exist");
}

// Plays three parts in turn: the host opens a session, a LAN device verifies it and delivers a
// grant, and the desktop polls for that grant and exchanges it. The session secret ties these
// calls together, sent in the body for verify and deliver and in a header for poll and delete.
TEST_F(PairingTest, DesktopSessionCarriesAVerifiedCallbackAndTheGrantToTheDesktop) {
  const json request = {{"displayName", " Desk "},
                        {"signingPublicKeySpki", keys_.signing_spki},
                        {"encryptionPublicKeySpki", keys_.encryption_spki},
                        {"publicKeyFingerprint", keys_.fingerprint}};
  auto opened = http_.post("/api/device-pairing/desktop-sessions", request.dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  const json qr = opened.json();
  EXPECT_EQ(qr["type"], "varnica-desktop-pairing");
  EXPECT_EQ(qr["displayName"], "Desk");
  EXPECT_EQ(qr["callbackUrls"].dump(), "[\"http://127.0.0.1:0\"]");  // the state's port
  EXPECT_EQ(qr["callbackPublicKeySpki"].get<std::string>().size(), 124u);
  const std::string id = qr["sessionId"], secret = qr["sessionSecret"];
  EXPECT_EQ(secret.size(), 43u);
  const std::string path = "/api/device-pairing/desktop-sessions/" + id;
  EXPECT_EQ(
      http_.post("/api/device-pairing/desktop-sessions", request.dump(), "application/json", lan())
          .status,
      403);

  // The trusted device checks the callback URL first.
  const std::string challenge = "0123456789abcdef";
  // Sends no bearer token, so the session secret and the fingerprint are what the route has to go
  // on.
  auto verify = [&](const std::string& c, const std::string& fp) {
    return http_.post(
        path + "/verify",
        json{{"sessionSecret", secret}, {"publicKeyFingerprint", fp}, {"callbackChallenge", c}}
            .dump(),
        "application/json", lan());
  };
  auto signed_answer = verify(challenge, keys_.fingerprint);
  ASSERT_EQ(signed_answer.status, 200) << signed_answer.body;
  const json cb = signed_answer.json();
  EXPECT_EQ(cb["callbackSignature"].get<std::string>().size(), 86u);
  // Asking again with the same challenge gives the same signature, so verifying doesn't use up the
  // session.
  EXPECT_EQ(verify(challenge, keys_.fingerprint).json()["callbackSignature"],
            cb["callbackSignature"]);
  // The signed text covers the session id, fingerprint, challenge and expiry. It is rebuilt here
  // with the expiresAt from the response, so a different value in any of them would make the proof
  // fail.
  EXPECT_TRUE(services::device_pairing::verify_pairing_proof(
      qr["callbackPublicKeySpki"].get<std::string>(),
      services::device_pairing::callback_proof_message(id, keys_.fingerprint, challenge,
                                                       cb["expiresAt"].get<std::int64_t>()),
      cb["callbackSignature"].get<std::string>()));
  // The challenge must have 16 to 128 characters: 15 and 129 are refused, 16 and 128 accepted.
  // Refusals come back as 404, as for a wrong fingerprint.
  EXPECT_EQ(verify(challenge.substr(1), keys_.fingerprint).status, 404);
  EXPECT_EQ(verify(std::string(129, 'c'), keys_.fingerprint).status, 404);
  EXPECT_EQ(verify(std::string(128, 'c'), keys_.fingerprint).status, 200);
  EXPECT_EQ(verify(challenge, keys_.encryption_spki.substr(0, 43)).status, 404);

  auto poll = [&](const HeaderList& h) { return http_.get(path, h); };
  EXPECT_EQ(poll({{"x-varnica-pairing-secret", secret}}).json()["status"], "waiting");
  // A missing, empty or wrong secret gets the answer used for a session that doesn't exist, so the
  // reply doesn't reveal that the id is real.
  for (const HeaderList& bad : {HeaderList{}, HeaderList{{"x-varnica-pairing-secret", ""}},
                                HeaderList{{"x-varnica-pairing-secret", secret + "x"}}}) {
    auto r = poll(bad);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["detail"], "Pairing session expired or does not exist");
  }
  EXPECT_EQ(http_.get("/api/device-pairing/desktop-sessions/" + std::string(129, 'a')).status, 404);

  // The grant travels (opaque to this server) through the deliver route.
  const json grant = issue(user_token("owner", true), id).json();
  auto deliver = [&](const std::string& server, const std::string& payload) {
    return http_.post(
        path + "/deliver",
        json{{"sessionSecret", secret}, {"serverId", server}, {"encryptedPayload", payload}}.dump(),
        "application/json", lan());
  };
  EXPECT_EQ(deliver("server-a", grant.dump()).body, R"({"success":true})");
  // A repeat from the same server reports success but changes nothing: the poll below finds a
  // single delivery, still holding the first payload.
  EXPECT_EQ(deliver("server-a", "later").status, 200);
  EXPECT_EQ(deliver("server-b", std::string(16385, 'p')).json()["detail"],
            "Pairing delivery is too large");
  const json polled = poll({{"x-varnica-pairing-secret", secret}}).json();
  EXPECT_EQ(polled["status"], "authorized");
  ASSERT_EQ(polled["deliveries"].size(), 1u);
  EXPECT_EQ(polled["deliveries"][0]["encryptedPayload"], grant.dump());

  // The payload comes back as the exact text delivered, so the desktop can parse it and redeem the
  // grant.
  const json got = json::parse(polled["deliveries"][0]["encryptedPayload"].get<std::string>());
  auto exchanged = exchange(got, got["grantSecret"],
                            sign_raw(keys_.signing.get(), got["challenge"].get<std::string>()));
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  EXPECT_EQ(http_.get("/api/directories", lan(exchanged.json()["token"])).status, 200);

  // Adds s1 to s31, which with server-a makes 32 servers.
  for (int i = 1; i < 32; ++i) ASSERT_EQ(deliver("s" + std::to_string(i), "x").status, 200) << i;
  // Even a server already in the list is refused now, so the limit is tested before the check for
  // a repeat.
  EXPECT_EQ(deliver("server-a", "x").json()["detail"],
            "Pairing session has reached its server limit");

  // A wrong secret must leave the session in place, or the correct delete that follows would fail.
  EXPECT_EQ(http_.del(path, {{"x-varnica-pairing-secret", "wrong"}}).status, 404);
  EXPECT_EQ(http_.del(path, {{"x-varnica-pairing-secret", secret}}).body, R"({"success":true})");
  EXPECT_EQ(poll({{"x-varnica-pairing-secret", secret}}).status, 404);
}

// Shows that age alone doesn't end a session. Moving the shared clock past two minutes leaves
// status() working, and only purge_expired() drops the entry, so code that relies on expiry has to
// purge before it looks a session up.
TEST(DesktopPairingSessions, SessionsOlderThanTwoMinutesArePurged) {
  ManualClock clock;
  services::device_pairing::DesktopPairingSessions store(clock);
  auto made = store.create("Desk", "fp");
  ASSERT_TRUE(made);
  // status() takes the secret by pointer, so it needs a named string that lives through the calls.
  const std::string header = made->session_secret;
  clock.advance(std::chrono::seconds(120));
  EXPECT_TRUE(store.status(made->session_id, &header));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(store.status(made->session_id, &header));  // only a purge removes it
  store.purge_expired();
  EXPECT_EQ(store.status(made->session_id, &header).error().message(),
            "Pairing session expired or does not exist");
}

}  // namespace
}  // namespace varnica::test
