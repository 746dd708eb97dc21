#include "shell/paired_credentials.hpp"

#include "support/image_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace varnica::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Store {
  test::TempDir config;
  test::ScopedEnv env{"XDG_CONFIG_HOME", config.path().string()};
  test::TempDir data;
  fs::path file = data / ".credentials/paired-server-credentials.json";
  PairedServerCredentials store{file};
};

std::string error_of(const Result<json>& r) {
  return r ? "" : r.error().message;
}
std::string error_of(const Result<void>& r) {
  return r ? "" : r.error().message;
}

TEST(PairedCredentials, LoadsWhatTheFileHolds) {
  struct Case {
    std::optional<std::string> content;
    std::string expected;  // the loaded value, or the error text
  };
  const std::vector<Case> cases = {
      {std::nullopt, "{}"},
      {"", "{}"},
      {"[1,2]", "[1,2]"},
      {R"({"a":{"token":"t"}})", R"({"a":{"token":"t"}})"},
      {"{", "Stored paired-server credentials are corrupt"},
      {"   ", "Stored paired-server credentials are corrupt"},
  };
  for (const auto& c : cases) {
    Store s;
    if (c.content) test::write_file(s.file, *c.content);
    auto loaded = s.store.load();
    EXPECT_EQ(loaded ? loaded->dump() : error_of(loaded), c.expected);
    if (!loaded) {
      // A failed load is tried again from the file.
      test::write_file(s.file, "{}");
      EXPECT_EQ(s.store.load()->dump(), "{}");
    }
  }
}

TEST(PairedCredentials, StoreSealsReplacesAndCaches) {
  Store s;
  // Plain JSON left by hand is read, and the next changing store seals it.
  test::write_file(s.file, R"({"old":{}})");
  EXPECT_EQ(s.store.load()->dump(), R"({"old":{}})");
  const json creds = {{"srv-1", {{"token", "secret-token-123"}, {"password", "hunter2"}}}};
  ASSERT_TRUE(s.store.store(creds));
  const std::string bytes = test::read_file(s.file);
  EXPECT_EQ(bytes.find("secret-token-123"), std::string::npos);
  EXPECT_EQ(bytes.find("hunter2"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(s.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(s.file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another store over the same file opens the sealed bytes.
  PairedServerCredentials reopened(s.file);
  EXPECT_EQ(*reopened.load(), creds);

  // Unchanged objects write nothing, even after the file is gone; loads come from the cache.
  fs::remove(s.file);
  ASSERT_TRUE(s.store.store(creds));
  EXPECT_FALSE(fs::exists(s.file));
  EXPECT_EQ(*s.store.load(), creds);
}

TEST(PairedCredentials, StoreRefusals) {
  Store s;
  json many = json::object();
  for (int i = 0; i < 128; ++i) many["k" + std::to_string(i)] = 1;
  EXPECT_TRUE(s.store.store(many));
  many["k128"] = 1;
  EXPECT_EQ(error_of(s.store.store(many)), "Too many paired-server credentials");
  EXPECT_EQ(error_of(s.store.store(json::array())), "Paired-server credentials must be an object");
  EXPECT_EQ(error_of(s.store.store(nullptr)), "Paired-server credentials must be an object");
  // {"k":"xxx..."} is 8 bytes plus the text.
  EXPECT_TRUE(s.store.store({{"k", std::string(kMaxPairedCredentialBytes - 8, 'x')}}));
  EXPECT_EQ(error_of(s.store.store({{"k", std::string(kMaxPairedCredentialBytes - 7, 'x')}})),
            "Paired-server credential store is too large");
}

TEST(PairedCredentials, FailedRenameKeepsTheOldFileAndCache) {
  Store s;
  const json first = {{"a", 1}};
  ASSERT_TRUE(s.store.store(first));
  // A folder in the file's place makes the rename fail.
  fs::remove(s.file);
  fs::create_directories(s.file / "block");
  const auto stored = s.store.store({{"b", 2}});
  EXPECT_TRUE(error_of(stored).starts_with("Could not finalize stored credentials: "))
      << error_of(stored);
  EXPECT_EQ(*s.store.load(), first);
  // A stale temporary file from that attempt is replaced by a fresh one on the next store.
  fs::remove_all(s.file);
  ASSERT_TRUE(s.store.store({{"c", 3}}));
  PairedServerCredentials reopened(s.file);
  EXPECT_EQ(*reopened.load(), json({{"c", 3}}));
}

}  // namespace
}  // namespace varnica::shell
