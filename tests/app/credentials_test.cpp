/*
 * Checks where the signing secret comes from at start and what is left on disk afterwards. A
 * usable secret in settings.json wins and moves into the credential store; otherwise the stored
 * one is used, and a new one is made when there is none or it is empty. A store or settings file
 * that cannot be read is an error, not a reason to make a new secret. The tests write these files
 * by hand, call obtain_signing_secret and read the files back.
 */
#include "app/credentials.hpp"

#include "app/settings.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <regex>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

// Only the permission bits are kept, without the file type. If stat fails, the zeroed struct makes
// the result 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class SigningSecret : public ::testing::Test {
 protected:
  TempDir config;
  // Must come after config, whose path it reads. What opens a sealed secret depends on this
  // folder, so each test has a fresh one.
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  TempDir data;
  fs::path file() const { return signing_secret_path(data.path()); }
  json settings() const { return json::parse(data.read("settings.json")); }
};

TEST_F(SigningSecret, FirstStartMakesAProtectedRandomSecretThatLasts) {
  auto secret = obtain_signing_secret(data.path());
  ASSERT_TRUE(secret) << secret.error().message;
  // 64 hex digits are 32 bytes. The file itself must not contain this text, since the secret is
  // stored sealed.
  EXPECT_TRUE(std::regex_match(*secret, std::regex("[0-9a-f]{64}"))) << *secret;
  EXPECT_EQ(file(), data / ".credentials/jwt-signing-secret");
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(mode_of(data / ".credentials"), 0700u);
  EXPECT_EQ(data.read(".credentials/jwt-signing-secret").find(*secret), std::string::npos);
  EXPECT_FALSE(fs::exists(data / "settings.json"));

  auto again = obtain_signing_secret(data.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *secret);
}

TEST_F(SigningSecret, LegacyMemberMovesIntoTheStoreAndLeavesTheFile) {
  // A secret stored earlier loses to the legacy member.
  ASSERT_TRUE(store_signing_secret(file(), "older stored secret"));
  data.write(
      "settings.json",
      R"({"jwt_secret": "legacy secret", "library_uuid": "u-1", "network": {"local_port": 9000}})");
  auto secret = obtain_signing_secret(data.path());
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_EQ(*secret, "legacy secret");
  // Two steps: the first * takes the value out of the result, the second out of the optional
  // inside it.
  EXPECT_EQ(**load_signing_secret(file()), "legacy secret");
  const json expected = {{"library_uuid", "u-1"}, {"network", {{"local_port", 9000}}}};
  EXPECT_EQ(settings(), expected);
  EXPECT_EQ(data.read("settings.json"), app::serialize_settings(expected));
  EXPECT_EQ(data.read("settings.json").find("legacy secret"), std::string::npos);
}

TEST_F(SigningSecret, UnusableLegacyValueIsDroppedBesideTheStoredSecret) {
  // Each value is pasted in as raw JSON: an empty string, a number and a null. None can serve as a
  // secret, yet the member must still leave the file.
  for (const char* legacy : {R"("")", "5", "null"}) {
    ASSERT_TRUE(store_signing_secret(file(), "stored"));
    data.write("settings.json",
               std::string(R"({"library_uuid": "u", "jwt_secret": )") + legacy + "}");
    auto secret = obtain_signing_secret(data.path());
    ASSERT_TRUE(secret) << legacy << ": " << secret.error().message;
    EXPECT_EQ(*secret, "stored") << legacy;
    EXPECT_EQ(settings(), json({{"library_uuid", "u"}})) << legacy;
  }
}

TEST_F(SigningSecret, EmptyStoredSecretIsReplaced) {
  ASSERT_TRUE(store_signing_secret(file(), ""));
  auto secret = obtain_signing_secret(data.path());
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->size(), 64u);
}

TEST_F(SigningSecret, NeverFallsBackWhenTheStoreCannotBeOpened) {
  data.write(".credentials/jwt-signing-secret", "random bytes, not a sealed secret");
  EXPECT_FALSE(obtain_signing_secret(data.path()));
  // The unreadable file stays byte for byte as it was. Replacing it would destroy a secret that
  // the right key could still open.
  EXPECT_EQ(data.read(".credentials/jwt-signing-secret"), "random bytes, not a sealed secret");

  // A data directory copied to another user: that user's key cannot open the secret.
  ASSERT_TRUE(store_signing_secret(file(), "mine"));
  const std::string sealed = data.read(".credentials/jwt-signing-secret");
  TempDir other_config;
  ScopedEnv other_user("XDG_CONFIG_HOME", other_config.path().string());
  EXPECT_FALSE(obtain_signing_secret(data.path()));
  EXPECT_EQ(data.read(".credentials/jwt-signing-secret"), sealed);
}

TEST_F(SigningSecret, SettingsThatCannotBeReadStopIt) {
  // Valid JSON but not an object, so it fails with its own message, unlike the text below that
  // does not parse.
  data.write("settings.json", "[1, 2]");
  auto not_object = obtain_signing_secret(data.path());
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().message, "settings.json is not a JSON object");

  data.write("settings.json", "{not json");
  EXPECT_FALSE(obtain_signing_secret(data.path()));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SigningSecret, VerificationComparesEveryByte) {
  ASSERT_TRUE(store_signing_secret(file(), "abc"));
  EXPECT_TRUE(verify_stored_signing_secret(file(), "abc"));
  // Only the last byte differs, so a comparison that stopped early would accept it.
  auto differs = verify_stored_signing_secret(file(), "abd");
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message, "stored signing credential could not be verified");
  EXPECT_FALSE(verify_stored_signing_secret(data / "missing", "abc"));
}

}  // namespace
}  // namespace varnica::app
