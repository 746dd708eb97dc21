/*
 * Checks what new_app_state creates in a data directory, what it keeps across a restart and when
 * it refuses to start. The library identity lives in settings.json and the signing secret in a
 * credentials file, and both must be the same when the directory is opened again. A separate table
 * test fixes how the family mode lock is derived from the settings file.
 */
#include "app/state.hpp"

#include "core/runtime.hpp"

#include "app/credentials.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

class AppStateTest : public ::testing::Test {
 protected:
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  TempDir data;
  Runtime runtime{{1, 2}};

  // Returns the result unopened, so that tests can examine the error as well as the state.
  Result<std::shared_ptr<AppState>> build(const fs::path& dir, std::uint16_t port = 8790) {
    auto svp = std::make_shared<playback::SvpSnapshotStore>(playback::SvpSnapshotStore{"/tmp/x"});
    return new_app_state(dir, port, svp, runtime);
  }
};

TEST_F(AppStateTest, FirstStartLaysOutTheDataDirectoryAndARestartKeepsIt) {
  // Neither level exists yet, so construction has to create the parent folders too.
  const fs::path dir = data / "nested/data";
  std::string uuid;
  std::string secret;
  {
    // The block drops the first state before the second is built, which makes the second build a
    // true restart from what is on disk.
    auto state = build(dir, 9000);
    ASSERT_TRUE(state) << state.error().message;
    const AppState& s = **state;
    EXPECT_EQ(s.port, 9000);
    EXPECT_FALSE(s.server_ready);
    EXPECT_FALSE(s.family_mode_locked);
    EXPECT_EQ(s.data_dir(), dir);
    EXPECT_EQ(s.libraries.primary()->name, "Local Library");
    EXPECT_EQ(s.libraries.all_libraries().size(), 1u);
    EXPECT_EQ(s.asset_scope.get(), nullptr);
    EXPECT_EQ(s.svp_snapshot->root, fs::path("/tmp/x"));
    // 64 hexadecimal digits, that is 32 bytes.
    EXPECT_TRUE(std::regex_match(s.signing_secret, std::regex("[0-9a-f]{64}")));
    for (const char* entry : {"library.db", "thumbnails", "directories", "settings.json",
                              ".credentials/jwt-signing-secret"}) {
      EXPECT_TRUE(fs::exists(dir / entry)) << entry;
    }
    const json settings = json::parse(data.read("nested/data/settings.json"));
    // The identity is the only key: neither the defaults nor the signing secret may end up in the
    // settings file.
    ASSERT_EQ(settings.size(), 1u);
    uuid = settings.at("library_uuid");
    EXPECT_EQ(s.libraries.primary()->uuid, uuid);
    secret = s.signing_secret;
  }
  auto again = build(dir);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->libraries.primary()->uuid, uuid);
  EXPECT_EQ((*again)->signing_secret, secret);
}

TEST_F(AppStateTest, LegacySecretIsTakenOverAtConstruction) {
  // An older secret is taken as it stands, even without the 64-digit form of a generated one, and
  // then leaves the settings file.
  data.write("settings.json", R"({"jwt_secret": "from settings"})");
  auto state = build(data.path());
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ((*state)->signing_secret, "from settings");
  const json settings = json::parse(data.read("settings.json"));
  EXPECT_FALSE(settings.contains("jwt_secret"));
  EXPECT_TRUE(settings.contains("library_uuid"));
}

TEST_F(AppStateTest, SettingsThatAreNotAnObjectStopIt) {
  data.write("settings.json", "[]");
  auto state = build(data.path());
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, "settings.json is not a JSON object");
}

TEST(FamilyModeLock, InitialLockFromTheSettingsFile) {
  // Locked when enabled is the boolean true, unless auto_lock_on_start is the boolean false. So
  // the text "no" still locks, a missing key locks too, but the text "true" for enabled does not.
  // Unreadable settings leave it unlocked.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {"not json", false},
      {"[]", false},
      {R"({})", false},
      {R"({"family_mode": {"enabled": true}})", true},
      {R"({"family_mode": {"enabled": true, "auto_lock_on_start": true}})", true},
      {R"({"family_mode": {"enabled": true, "auto_lock_on_start": "no"}})", true},
      {R"({"family_mode": {"enabled": true, "auto_lock_on_start": false}})", false},
      {R"({"family_mode": {"enabled": "true"}})", false},
      {R"({"family_mode": {"enabled": false}})", false},
      {R"({"family_mode": true})", false},
  };
  for (const auto& [text, locked] : cases) {
    TempDir dir;
    // The nullopt case writes nothing, which tests a missing file as distinct from an empty
    // object.
    if (text) dir.write("settings.json", *text);
    EXPECT_EQ(initial_family_mode_lock(dir.path()), locked) << text.value_or("(no file)");
  }
}

}  // namespace
}  // namespace varnica::app
