// The account routes, the login and the tokens through the real server; LAN clients are
// simulated with the test peer header.
#include "app/state.hpp"
#include "core/encoding.hpp"
#include "server/auth.hpp"
#include "services/users/accounts.hpp"
#include "services/users/login.hpp"
#include "support/app_test_server.hpp"
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace varnica::test {
namespace {

using nlohmann::json;
// Nine characters with an upper-case letter, lower-case letters and digits, so it passes every
// rule of validate_password. create() falls back to it, which lets the tests log in to accounts
// made without an explicit password.
constexpr const char* kGoodPassword = "Secret123";

// The default sender for login(). Requests sent without this header count as the host and reach
// the account routes; with it the server sees a LAN address instead.
const HeaderList kLanUser = {{AppTestServer::kTestPeerHeader, "192.168.1.30"}};

// Takes the middle of the three dot-separated parts and parses it, without checking the signature.
// With dots at 3 and 8, substr(4, 4) is decoded. Only meant for tokens the server has just issued,
// as the decoded value is used unchecked.
json token_claims(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  return json::parse(*base64url_decode(token.substr(first + 1, second - first - 1)));
}

class UsersTest : public ::testing::Test {
 protected:
  // Must stay declared before http_: members are initialised in declaration order, and the client
  // is made from this server.
  AppTestServer server_{AppTestServer::with_peer_header()};
  HttpClient http_ = server_.client();

  // Posts as the host. The name replaces any username in extra, while a password in extra wins
  // over the default. A refusal is recorded as a test failure but does not stop the test, and the
  // answer is still returned.
  json create(const std::string& name, const json& extra = json::object()) {
    json body = extra;
    body["username"] = name;
    if (!body.contains("password")) body["password"] = kGoodPassword;
    auto r = http_.post("/api/users", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  // Every call uses up one attempt of the sending address, so a test that counts attempts passes
  // its own peer header instead of the default.
  HttpResponse login(const std::string& name, const std::string& password,
                     const HeaderList& headers = kLanUser) {
    return http_.post("/api/users/login", json{{"username", name}, {"password", password}}.dump(),
                      "application/json", headers);
  }
  // A second connection to the server's own database file, for what the routes do not return, such
  // as the password hash.
  db::Connection main_db() { return open_database(server_.data_dir() / "library.db"); }
};

TEST_F(UsersTest, AccountsAreCreatedListedInByteOrderChangedAndDeleted) {
  EXPECT_EQ(http_.get("/api/users").body, R"({"users":[]})");
  const json bob = create("Bob");
  // The id is copied from the answer itself, so the comparison pins the other values and also that
  // no further key is present.
  EXPECT_EQ(bob["user"].dump(), json({{"access_level", "local_network"},
                                      {"can_write", false},
                                      {"id", bob["user"]["id"]},
                                      {"is_active", true},
                                      {"username", "Bob"}})
                                    .dump());
  create("alice", {{"access_level", "public"}, {"can_write", true}});
  create("Carol");
  // Same name in another case is another account; the exact name is taken.
  create("bob");
  auto dup =
      http_.post("/api/users", json{{"username", "Bob"}, {"password", kGoodPassword}}.dump());
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.json()["detail"], "Username already exists");
  auto bad_level = http_.post(
      "/api/users",
      json{{"username", "eve"}, {"password", kGoodPassword}, {"access_level", "admin"}}.dump());
  // An unknown level gets as far as the database and comes back as its error, unlike the duplicate
  // name with its own 400. The list below still has four accounts, so neither refusal stored
  // anything.
  EXPECT_EQ(bad_level.status, 500);
  EXPECT_TRUE(bad_level.json()["detail"].get<std::string>().starts_with("Database error: "));

  const json list = http_.get("/api/users").json()["users"];
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> names;
  for (const auto& u : list) names.push_back(u["username"]);
  // Upper-case letters sort before lower-case ones by byte value: B (0x42), C (0x43), a (0x61), b
  // (0x62). A case-insensitive order would start with alice.
  EXPECT_EQ(names, (std::vector<std::string>{"Bob", "Carol", "alice", "bob"}));

  const std::string id = std::to_string(bob["user"]["id"].get<std::int64_t>());
  const json record = http_.get("/api/users/" + id).json();
  EXPECT_TRUE(record["last_login"].is_null());
  EXPECT_TRUE(record["created_at"].get<std::string>().ends_with("+00:00"));
  auto conn = main_db();
  // Kept from before the PATCH, to be compared with the stored value after it.
  const auto hash = *conn.query_value<std::string>("SELECT password_hash FROM users WHERE id = ?1",
                                                   bob["user"]["id"].get<std::int64_t>());
  // Searches the whole text rather than one key, so a key such as password_hash would be caught
  // too.
  EXPECT_EQ(http_.get("/api/users/" + id).body.find("password"), std::string::npos);

  // PATCH: no fields, unknown keys and nulls change nothing; bad levels fail the CHECK.
  for (const char* body : {"{}", R"({"username":"x"})", R"({"is_active":null})"}) {
    auto r = http_.patch("/api/users/" + id, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["detail"], "No fields to update");
  }
  EXPECT_EQ(http_.patch("/api/users/" + id, R"({"access_level":"admin"})").status, 500);
  EXPECT_EQ(http_.patch("/api/users/999", R"({"can_write":true})").json()["detail"],
            "User not found");
  // The password rules run before the account is looked up: id 999 does not exist, yet the short
  // password is what gets reported.
  EXPECT_EQ(http_.patch("/api/users/999", R"({"password":"short"})").json()["detail"],
            "Password must be at least 8 characters");
  auto changed = http_.patch("/api/users/" + id,
                             R"({"is_active":false,"can_write":true,"password":"Other456x"})");
  EXPECT_EQ(changed.body, R"({"success":true})");
  const json after = http_.get("/api/users/" + id).json();
  EXPECT_EQ(after["is_active"], false);
  EXPECT_EQ(after["can_write"], true);
  // Not named in the patch body, so it has to keep the default it was created with.
  EXPECT_EQ(after["access_level"], "local_network");
  // Hashes are salted, so a difference proves that the hash was rewritten, not that the new
  // password is the one behind it.
  EXPECT_NE(*conn.query_value<std::string>("SELECT password_hash FROM users WHERE id = ?1",
                                           bob["user"]["id"].get<std::int64_t>()),
            hash);

  // Delete: once, then 404; a later account never reuses the highest id.
  const json last = create("zed");
  const std::string last_id = std::to_string(last["user"]["id"].get<std::int64_t>());
  EXPECT_EQ(http_.del("/api/users/" + last_id).body,
            R"({"deleted_user_id":)" + last_id + R"(,"success":true})");
  EXPECT_EQ(http_.del("/api/users/" + last_id).status, 404);
  EXPECT_EQ(http_.get("/api/users/" + last_id).json()["detail"], "User not found");
  // zed had the highest id when it was deleted. SQLite's plain rowid choice, the current maximum
  // plus one, would hand out the same id again, so the new id must be strictly greater.
  EXPECT_GT(create("newer")["user"]["id"], last["user"]["id"]);
}

TEST_F(UsersTest, AccountRoutesAreHostOnly) {
  // The same request without the peer header is answered in the test above, so the address alone
  // decides here.
  auto r = http_.get("/api/users", kLanUser);
  EXPECT_EQ(r.status, 403);
}

TEST_F(UsersTest, LoginTokenVerifiesAndYieldsAReadOnlyMediaToken) {
  const json created = create("alice", {{"can_write", true}});
  const std::int64_t id = created["user"]["id"];
  auto r = login("alice", kGoodPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  const json body = r.json();
  // The login answer carries four account fields; is_active, which create returns, is not among
  // them.
  EXPECT_EQ(body["user"].dump(), json({{"access_level", "local_network"},
                                       {"can_write", true},
                                       {"id", id},
                                       {"username", "alice"}})
                                     .dump());
  const std::string token = body["token"];
  const json claims = token_claims(token);
  // A null scope marks the full login token. The media token further down has "media" here, and
  // that is what gets it refused.
  EXPECT_TRUE(claims["scope"].is_null());
  EXPECT_TRUE(claims["device_id"].is_null());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // 2592000 seconds are 30 days. The tolerance of 5 covers the time between issuing the token and
  // reading the clock here.
  EXPECT_NEAR(claims["exp"].get<double>(), static_cast<double>(now + 2592000), 5.0);
  const json record = http_.get("/api/users/" + std::to_string(id)).json();
  // A new account has null here, so the login itself must have written the time.
  EXPECT_TRUE(record["last_login"].get<std::string>().ends_with("+00:00"));

  auto verified =
      http_.post("/api/users/verify", json{{"token", token}}.dump(), "application/json", kLanUser);
  EXPECT_EQ(verified.body, R"({"user":{"access_level":"local_network","can_write":true,"id":)" +
                               std::to_string(id) + R"(,"username":"alice"},"valid":true})");
  std::string tampered = token;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  auto bad = http_.post("/api/users/verify", json{{"token", tampered}}.dump());
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, R"({"detail":"Invalid or expired token"})");

  EXPECT_EQ(http_.get("/api/users/media-token", kLanUser).body,
            R"({"detail":"Missing Authorization header"})");
  // A copy of the LAN header plus the bearer token, so these requests count as a LAN user's and
  // not as the host's.
  HeaderList with_token = kLanUser;
  with_token.push_back({"authorization", "Bearer " + token});
  const json media = http_.get("/api/users/media-token", with_token).json();
  // 86400 seconds are one day, against 30 days for the login token.
  EXPECT_EQ(media["expires_in"], 86400);
  const json media_claims = token_claims(media["token"]);
  // The account was created with can_write true, so false here shows that the media token does not
  // take over the account's right to write.
  EXPECT_EQ(media_claims["can_write"], false);
  EXPECT_EQ(media_claims["scope"], "media");
  EXPECT_EQ(media_claims["user_id"], id);
  // A media token verifies, but buys no further media token.
  EXPECT_EQ(http_.post("/api/users/verify", json{{"token", media["token"]}}.dump()).status, 200);
  HeaderList with_media = kLanUser;
  with_media.push_back({"authorization", "Bearer " + media["token"].get<std::string>()});
  EXPECT_EQ(http_.get("/api/users/media-token", with_media).body,
            R"({"detail":"Scoped token cannot be used for authenticated requests"})");

  // Deactivating the account makes its tokens invalid at once, for verify and the gate.
  http_.patch("/api/users/" + std::to_string(id), R"({"is_active":false})");
  // The token is unchanged and has not expired, so the refusal has to come from the account's
  // present state, which is read again at each check.
  EXPECT_EQ(http_.post("/api/users/verify", json{{"token", token}}.dump()).status, 401);
  EXPECT_EQ(http_.get("/api/directories", with_token).status, 401);
}

TEST_F(UsersTest, LoginRefusalsLookAlikeAndTheSixthAttemptIsLimited) {
  create("alice");
  create("dora");
  // The id is looked up by name because the answer of create() was not kept.
  http_.patch("/api/users/" + std::to_string(main_db()
                                                 .query_value<std::int64_t>(
                                                     "SELECT id FROM users WHERE username = 'dora'")
                                                 ->value()),
              R"({"is_active":false})");
  // An address not used before, so its count starts at zero. The attempts below are nobody, alice
  // with a wrong password, dora, and alice twice; failed and successful logins count alike, and
  // the sixth gets 429.
  const HeaderList peer_b = {{AppTestServer::kTestPeerHeader, "192.168.1.31"}};
  auto unknown = login("nobody", kGoodPassword, peer_b);
  auto wrong = login("alice", "Wrong1234", peer_b);
  EXPECT_EQ(unknown.status, 401);
  // An unknown name and a wrong password must give the same body, so the answer does not tell
  // which names exist.
  EXPECT_EQ(unknown.body, wrong.body);
  EXPECT_EQ(unknown.body, R"({"detail":"Invalid username or password"})");
  // The password is wrong as well, yet the disabled state is what gets reported.
  EXPECT_EQ(login("dora", "Wrong1234", peer_b).json()["detail"], "Account is disabled");
  EXPECT_EQ(login("alice", kGoodPassword, peer_b).status, 200);
  EXPECT_EQ(login("alice", kGoodPassword, peer_b).status, 200);  // the fifth
  auto sixth = login("alice", kGoodPassword, peer_b);
  EXPECT_EQ(sixth.status, 429);
  // Only the start is compared, because the remaining wait depends on the clock.
  EXPECT_TRUE(
      sixth.json()["detail"].get<std::string>().starts_with("Rate limit exceeded. Try again in "));
  // Another address has its own budget; a LAN peer cannot pick its key by header.
  HeaderList spoof = kLanUser;
  spoof.push_back({"x-forwarded-for", "192.168.1.31"});
  EXPECT_EQ(login("alice", kGoodPassword, spoof).status, 200);
}

TEST(LoginClientAddress, ForwardedForCountsOnlyFromLoopbackAndOnlyItsLastEntry) {
  using services::users::login_client_address;
  // Two entries and a trailing blank: the last one is chosen and trimmed before it is returned.
  const std::string two = "203.0.113.7, 10.0.0.9 ";
  // The last entry is empty after trimming, so the peer's own address is used.
  const std::string blank = " ,  ";
  // A control character makes the entry unusable as an address, which also falls back to the peer.
  const std::string binary = "10.0.0.9\x01";
  EXPECT_EQ(login_client_address("127.0.0.1", &two), "10.0.0.9");
  EXPECT_EQ(login_client_address("::1", &two), "10.0.0.9");
  EXPECT_EQ(login_client_address("192.168.1.5", &two), "192.168.1.5");
  EXPECT_EQ(login_client_address("127.0.0.1", &blank), "127.0.0.1");
  EXPECT_EQ(login_client_address("127.0.0.1", &binary), "127.0.0.1");
  // A null pointer stands for a request without the header.
  EXPECT_EQ(login_client_address("127.0.0.1", nullptr), "127.0.0.1");
}

TEST(PasswordPolicy, RulesApplyInOrderOverCodePoints) {
  // "Abcdef" is short and has no digit, but only the length is reported, as that rule runs first.
  // The four-character case has 12 bytes, so counting bytes would wrongly let it past the length
  // rule. The case with É and ß has exactly 8 code points.
  struct Case {
    // One literal below is split after its last \x escape: a hex escape takes in all hex digits
    // that follow, so the letters c, d, e and f would become part of it.
    const char* password;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"Abcdefg1", nullptr},
      {"Abcdefgh", "Password must contain at least one number"},
      {"Abcdef", "Password must be at least 8 characters"},
      {"\xe4\xb8\x80\xe4\xba\x8c\xe4\xb8\x89\xe5\x9b\x9b",
       "Password must be at least 8 characters"},
      {"abcdefg1", "Password must contain at least one uppercase letter"},
      {"ABCDEFG1", "Password must contain at least one lowercase letter"},
      {"\xc3\x89\xc3\x9f"
       "cdefg1",
       nullptr},                                                         // É upper, ß lower
      {"Abcdefg\xd9\xa3", "Password must contain at least one number"},  // Arabic-Indic 3
  };
  for (const auto& c : cases) {
    auto r = services::users::validate_password(c.password);
    if (c.error) {
      // ASSERT rather than EXPECT, because error() is read next and needs a failed result.
      ASSERT_FALSE(r) << c.password;
      EXPECT_EQ(r.error().message(), c.error) << c.password;
      EXPECT_EQ(r.error().status(), 400);
    } else {
      // The text after << is evaluated only when the expectation fails, so error() is not asked of
      // an accepted password.
      EXPECT_TRUE(r) << c.password << ": " << r.error().message();
    }
  }
}

TEST(PasswordHash, IsSaltedArgon2idInTheStoredFormAndVerifies) {
  using namespace services::users;
  auto a = hash_password(kGoodPassword);
  auto b = hash_password(kGoodPassword);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  // The prefix above takes 31 characters. The other 66 fit a 16-byte salt and a 32-byte hash in
  // unpadded base64: 22 + 1 separator + 43.
  EXPECT_EQ(a->size(), 97u);
  // Same password, different salt, so equal passwords cannot be recognised by comparing stored
  // hashes.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(*verify_password(kGoodPassword, *a));
  // A wrong password is a successful result holding false, hence the dereference. Only a stored
  // hash that cannot be parsed is an error, as the next lines show.
  EXPECT_FALSE(*verify_password("Secret124", *a));
  auto broken = verify_password(kGoodPassword, "plain-text");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Invalid stored hash: "));
  EXPECT_FALSE(verify_password(kGoodPassword, "$argon2id$garbage"));
}

}  // namespace
}  // namespace varnica::test
