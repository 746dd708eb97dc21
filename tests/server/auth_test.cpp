/*
 * Checks the three layers that turn an Authorization header into claims. verify_jwt accepts or
 * refuses the token text, check_credential_identity_on compares the claims with the users and
 * paired_devices tables, and authenticate_authorization reads the header, verifies the token and
 * asks an identity callback. Tokens come from sign_jwt or, where a malformed one is needed, from
 * forge(), which signs any header and payload it is given. Time comes from a manual clock, so
 * expiry can be tested to the second.
 */
#include "server/auth.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "services/access/claims.hpp"
#include "support/manual_clock.hpp"
#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::server {
namespace {

using services::access::Claims;
using services::access::create_device_token;
using services::access::sign_jwt;

const std::string kAuthSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Holds the same values as kGoodPayload, so a token forged from that text must verify to exactly
// these claims. The identity tests rely on user 7 having other rights in the database.
Claims user_claims() {
  return Claims{7, "ann", "local_network", true, {}, {}, {}};
}

// A token with a hand-made header and payload, signed with `key`.
std::string forge(const std::string& header, const std::string& payload,
                  const std::string& key = kAuthSecret) {
  // The signature covers the encoded header and payload with the dot between them, not the raw
  // JSON.
  std::string input = base64url_encode(header) + "." + base64url_encode(payload);
  return input + "." + base64url_encode(hmac_sha256(key, input));
}

const std::string kHs256 = R"({"alg":"HS256","typ":"JWT"})";
// Has no scope, device id or expiry; those must come back as empty optionals.
const std::string kGoodPayload =
    R"({"user_id":7,"username":"ann","access_level":"local_network","can_write":true})";

TEST(Jwt, SignedTokensRoundTrip) {
  test::ManualClock clock;
  Claims c = user_claims();
  c.scope = "media";
  c.device_id = "dev-1";
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch());
  // Set from the manual clock, because verify_jwt compares the expiry with the clock it is given
  // and not with system time.
  c.exp = now.count() + 3600;
  auto r = verify_jwt(sign_jwt(c, kAuthSecret), kAuthSecret, clock);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, c);
  // The token is put together by hand, so this also checks verify_jwt against something sign_jwt
  // did not write.
  EXPECT_EQ(*verify_jwt(forge(kHs256, kGoodPayload), kAuthSecret, clock), user_claims());

  // A device token carries user id 0, the device's name as username, write access on the local
  // network and no expiry.
  auto device = create_device_token("dev-9", "Android device", kAuthSecret);
  ASSERT_TRUE(device) << device.error().text();
  auto claims = verify_jwt(*device, kAuthSecret, clock);
  ASSERT_TRUE(claims) << claims.error().text();
  EXPECT_EQ(*claims, (Claims{0, "Android device", "local_network", true, {}, "dev-9", {}}));
}

TEST(Jwt, ExpiryHasSixtySecondsOfLeeway) {
  test::ManualClock clock;
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  auto with_exp = [&](const std::string& exp) {
    std::string p = kGoodPayload;
    // Inserts before the closing brace, so the expiry becomes the payload's last member.
    p.insert(p.size() - 1, R"(,"exp":)" + exp);
    return verify_jwt(forge(kHs256, p), kAuthSecret, clock).has_value();
  };
  EXPECT_TRUE(with_exp(std::to_string(now - 30)));
  // The limit is inclusive: 60 seconds past expiry is accepted, 61 is refused. A null expiry
  // counts as none.
  EXPECT_TRUE(with_exp(std::to_string(now - 60)));
  EXPECT_FALSE(with_exp(std::to_string(now - 61)));
  EXPECT_TRUE(with_exp("null"));
}

TEST(Jwt, EveryFaultGivesTheSameRefusal) {
  test::ManualClock clock;
  std::string good = forge(kHs256, kGoodPayload);
  // Each token breaks one rule and keeps the rest intact where it can. The HS512 one is signed
  // with the right key and HMAC-SHA256, so only the name in its header is wrong; the "alg none"
  // one ends in a dot and so has three parts, the last one empty. Types are strict: "7" and 7.5
  // are no user id, and 1 is no boolean.
  const std::pair<const char*, std::string> cases[] = {
      {"wrong key", forge(kHs256, kGoodPayload, "other")},
      {"alg none",
       base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(kGoodPayload) + "."},
      {"alg HS512", forge(R"({"alg":"HS512"})", kGoodPayload)},
      {"no alg", forge(R"({"typ":"JWT"})", kGoodPayload)},
      {"audience",
       forge(
           kHs256,
           R"({"user_id":7,"username":"a","access_level":"public","can_write":false,"aud":"x"})")},
      {"missing claim", forge(kHs256, R"({"user_id":7,"username":"a","access_level":"public"})")},
      {"user_id text",
       forge(kHs256,
             R"({"user_id":"7","username":"a","access_level":"public","can_write":false})")},
      {"user_id fraction",
       forge(kHs256,
             R"({"user_id":7.5,"username":"a","access_level":"public","can_write":false})")},
      {"can_write number",
       forge(kHs256, R"({"user_id":7,"username":"a","access_level":"public","can_write":1})")},
      {"scope number",
       forge(
           kHs256,
           R"({"user_id":7,"username":"a","access_level":"public","can_write":false,"scope":3})")},
      {"payload not json", forge(kHs256, "{nope")},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".x"},
      {"padded signature", good + "="},
      {"empty", ""},
  };
  for (const auto& [name, token] : cases) {
    auto r = verify_jwt(token, kAuthSecret, clock);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), "Unauthorized: Invalid or expired token") << name;
  }
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One active and one inactive user, one valid and one revoked device. User 7's row differs on
    // purpose from user_claims(): another access level and no write access.
    conn_ = test::make_database(dir_ / "library.db", R"(
      CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT, is_active INTEGER,
                          access_level TEXT, can_write INTEGER);
      CREATE TABLE paired_devices (device_id TEXT PRIMARY KEY, revoked_at TEXT);
      INSERT INTO users VALUES (7, 'ann', 1, 'localhost', 0), (8, 'bob', 0, 'public', 1);
      INSERT INTO paired_devices VALUES ('phone', NULL), ('lost', '2026-01-01');
    )");
  }
  // Declared before conn_ and so destroyed after it: the connection closes before its directory
  // goes.
  test::TempDir dir_;
  db::Connection conn_;
};

TEST_F(IdentityTest, UsersAreRefreshedDevicesMustNotBeRevoked) {
  // The token says local_network with write access, the row says localhost without. The row wins,
  // so a change to an account reaches tokens already handed out.
  auto ann = check_credential_identity_on(conn_, user_claims());
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->access_level, "localhost");
  EXPECT_FALSE(ann->can_write);
  EXPECT_EQ(ann->user_id, 7);

  Claims bob{8, "bob", "public", true, {}, {}, {}};
  EXPECT_FALSE(check_credential_identity_on(conn_, bob));
  Claims ghost{99, "ghost", "public", true, {}, {}, {}};
  EXPECT_FALSE(check_credential_identity_on(conn_, ghost));

  // With user id 0 the device id decides. A known device gets its claims back unchanged; one with
  // a revoked_at value or without a row is refused.
  Claims phone{0, "phone", "public", true, {}, std::string("phone"), {}};
  EXPECT_EQ(check_credential_identity_on(conn_, phone), phone);
  Claims lost = phone;
  lost.device_id = "lost";
  EXPECT_FALSE(check_credential_identity_on(conn_, lost));
  Claims unknown = phone;
  unknown.device_id = "unknown";
  EXPECT_FALSE(check_credential_identity_on(conn_, unknown));

  // Neither a user id nor a device id: these claims pass unchanged even on a database without
  // tables. A real user on the same database is refused, so a failed lookup does not let the user
  // in.
  Claims legacy{0, "qr_paired_device", "local_network", false, {}, {}, {}};
  test::TempDir empty;
  auto no_tables = test::make_database(empty / "x.db");
  EXPECT_EQ(check_credential_identity_on(no_tables, legacy), legacy);
  EXPECT_FALSE(check_credential_identity_on(no_tables, user_claims()));
}

TEST(AuthenticateAuthorization, RefusalsInOrder) {
  test::ManualClock clock;
  auto allow = [](const Claims& c) { return std::optional<Claims>(c); };
  auto deny = [](const Claims&) { return std::optional<Claims>(); };
  std::string token = sign_jwt(user_claims(), kAuthSecret);
  Claims media = user_claims();
  media.scope = "media";

  // When identity_ok is false the callback refuses, which matters only for a token that has passed
  // all earlier checks.
  struct Case {
    std::optional<std::string> header;
    bool identity_ok;
    const char* expected;  // nullptr: accepted
  };
  // The scheme must be "Bearer" or "bearer" followed by one space. "Bearer" alone is a format
  // error, while "Bearer " gives an empty token and fails as a token; a second space becomes part
  // of the token and spoils it. A header with a byte that is not valid text counts as missing.
  const Case cases[] = {
      {std::nullopt, true, "Missing Authorization header"},
      {"Bearer " + token + "\x80", true, "Missing Authorization header"},
      {"Basic abc", true, "Invalid Authorization header format. Expected: Bearer <token>"},
      {"BEARER " + token, true, "Invalid Authorization header format. Expected: Bearer <token>"},
      {"Bearer", true, "Invalid Authorization header format. Expected: Bearer <token>"},
      {"Bearer ", true, "Unauthorized: Invalid or expired token"},
      {"Bearer  " + token, true, "Unauthorized: Invalid or expired token"},
      {"Bearer " + sign_jwt(media, kAuthSecret), true,
       "Scoped token cannot be used for authenticated requests"},
      {"Bearer " + token, false, "Credential identity is disabled or revoked"},
      {"Bearer " + token, true, nullptr},
      {"bearer " + token, true, nullptr},
  };
  for (const auto& c : cases) {
    // The two lambdas have different types, so one is wrapped in std::function to give the
    // conditional a common type.
    auto r = authenticate_authorization(
        c.header, kAuthSecret,
        c.identity_ok ? std::function<std::optional<Claims>(const Claims&)>(allow) : deny, clock);
    if (!c.expected) {
      EXPECT_TRUE(r) << *c.header;
      continue;
    }
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().status(), 401);
    EXPECT_EQ(r.error().message(), c.expected);
  }
}

}  // namespace
}  // namespace varnica::server
