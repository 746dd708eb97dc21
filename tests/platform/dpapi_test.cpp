/*
 * Seals short texts under a per-user key file and opens them again, checking both the data and the
 * file behind it. XDG_CONFIG_HOME decides which key is in use, so the tests switch users by
 * pointing it at another temporary folder. Sealing creates the key when there is none, whereas
 * opening leaves an empty folder empty. Opening works only with the same key, the same entropy and
 * an unchanged blob.
 */
#include "platform/dpapi.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace varnica::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

constexpr std::string_view kEntropy = "0123456789abcdef0123456789abcdef0123";

std::string as_text(const Bytes& b) {
  return {b.begin(), b.end()};
}

// Member order matters: xdg is built from config's path, so config must be declared first.
// Destruction runs in reverse, ending the override before the folder object goes.
class Dpapi : public ::testing::Test {
 protected:
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
};

TEST_F(Dpapi, RoundTripCreatesAPrivateKeyOnFirstUse) {
  const fs::path key = config / "varnica/dpapi.key";
  ASSERT_FALSE(fs::exists(key));
  auto blob = protect_data("the secret", kEntropy);
  ASSERT_TRUE(blob) << blob.error().message;
  EXPECT_EQ(as_text(*blob).find("the secret"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto plain = unprotect_data(*blob, kEntropy);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(as_text(*plain), "the secret");

  // Each sealing uses a fresh nonce, and an empty text round-trips too.
  EXPECT_NE(*protect_data("the secret", kEntropy), *blob);
  EXPECT_EQ(as_text(*unprotect_data(*protect_data("", kEntropy), kEntropy)), "");
}

TEST_F(Dpapi, RefusesAnotherKeyOtherEntropyAndChangedData) {
  auto blob = protect_data("the secret", kEntropy);
  ASSERT_TRUE(blob);

  // This text is 36 bytes long like kEntropy, so the refusal comes from its content and not from a
  // length check.
  EXPECT_FALSE(unprotect_data(*blob, "another entropy value of 36 bytes..."));
  Bytes flipped = *blob;
  flipped[flipped.size() / 2] ^= 0x01;
  EXPECT_FALSE(unprotect_data(flipped, kEntropy));
  EXPECT_FALSE(unprotect_data(Bytes(blob->begin(), blob->begin() + 10), kEntropy));

  // Another user (another key folder) cannot open it, and opening creates no key there.
  TempDir other;
  ScopedEnv other_user("XDG_CONFIG_HOME", other.path().string());
  auto foreign = unprotect_data(*blob, kEntropy);
  ASSERT_FALSE(foreign);
  EXPECT_FALSE(fs::exists(other / "varnica/dpapi.key"));
  ASSERT_TRUE(protect_data("x", kEntropy));  // now that user has a key of their own
  EXPECT_FALSE(unprotect_data(*blob, kEntropy));
}

TEST_F(Dpapi, KeyFileOfTheWrongSizeIsAnErrorAndIsKept) {
  // These 5 bytes stand where the round trip test finds a 32-byte key.
  config.write("varnica/dpapi.key", "short");
  EXPECT_FALSE(protect_data("x", kEntropy));
  EXPECT_EQ(config.read("varnica/dpapi.key"), "short");
}

TEST(DpapiKeyPath, FallsBackToHomeConfig) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(*user_protection_key_path(), fs::path("/home/someone/.config/varnica/dpapi.key"));
  // Hides the HOME set above, so neither variable is left to build a path from.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_FALSE(user_protection_key_path());
}

}  // namespace
}  // namespace varnica::platform
