/*
 * Checks how settings are resolved from environment variables and how the frontend folder is
 * located from the executable's path. The table-driven tests set one variable per row and call the
 * resolver again, so a resolver that cached its first answer would fail on later rows. A nullopt
 * input stands for an unset variable, which is kept apart from an empty one. Unusable text gives a
 * fallback or nullopt, not an error.
 */
#include "app/environment.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(HttpPort, ValuesAndFallbacks) {
  // Accepted ports run from 1 to 65535, with one leading plus and leading zeros allowed, but no
  // surrounding spaces. 65536 must give 8790 rather than wrap to 0 in sixteen bits, and the
  // twenty-digit value overflows even a 64-bit integer.
  const std::pair<std::optional<std::string>, std::uint16_t> cases[] = {
      {"9000", 9000},  {"+9000", 9000},      {"009000", 9000}, {"65535", 65535},
      {"1", 1},        {std::nullopt, 8790}, {"0", 8790},      {"-1", 8790},
      {"65536", 8790}, {" 9000", 8790},      {"9000 ", 8790},  {"abc", 8790},
      {"", 8790},      {"+", 8790},          {"++9000", 8790}, {"99999999999999999999", 8790},
  };
  for (const auto& [text, port] : cases) {
    ScopedEnv env("VARNICA_PORT", text);
    EXPECT_EQ(resolve_http_port(), port) << text.value_or("(unset)");
  }
}

TEST(NetworkOverrides, ProbeAndSsdpDestination) {
  {
    ScopedEnv env("VARNICA_LOCAL_IP_PROBE", "127.0.0.1");
    EXPECT_EQ(resolve_local_ip_probe(), "127.0.0.1");
  }
  {
    ScopedEnv env("VARNICA_LOCAL_IP_PROBE", "");
    EXPECT_EQ(resolve_local_ip_probe(), std::nullopt);
  }
  using Destination = std::optional<std::pair<std::string, std::uint16_t>>;
  // Host and port are both required. Trailing characters reject the whole value, so "19x" is not
  // read as port 19.
  const std::pair<std::optional<std::string>, Destination> cases[] = {
      {"127.0.0.1:41900", Destination{{"127.0.0.1", 41900}}},
      {std::nullopt, std::nullopt},
      {"127.0.0.1", std::nullopt},
      {":1900", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:19x", std::nullopt},
  };
  for (const auto& [text, destination] : cases) {
    ScopedEnv env("VARNICA_SSDP_DESTINATION", text);
    EXPECT_EQ(resolve_ssdp_destination(), destination) << text.value_or("(unset)");
  }
}

TEST(TagGuardianWait, MillisecondsOrTheDefault) {
  using Wait = std::optional<std::chrono::milliseconds>;
  // The last row would fit in a 64-bit count, so the accepted range has an upper limit below it.
  const std::pair<std::optional<std::string>, Wait> cases[] = {
      {"200", Wait{std::chrono::milliseconds(200)}},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"20s", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& [text, wait] : cases) {
    ScopedEnv env("VARNICA_TAG_GUARDIAN_WAIT_MS", text);
    EXPECT_EQ(resolve_tag_guardian_wait(), wait) << text.value_or("(unset)");
  }
}

TEST(DataDir, PortableFolderIsUsedAsItIs) {
  ScopedEnv portable("VARNICA_PORTABLE_DATA", "/data/v");
  EXPECT_EQ(resolve_data_dir(), fs::path("/data/v"));
  EXPECT_EQ(paired_credentials_path(),
            fs::path("/data/v/.credentials/paired-server-credentials.json"));
}

TEST(DataDir, RoamingFolderJoinedWithDotVarnica) {
  // Cleared first, since a portable folder inherited from the outer environment would decide the
  // result.
  ScopedEnv portable("VARNICA_PORTABLE_DATA", std::nullopt);
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(resolve_data_dir(), fs::path("/xdg/data/.varnica"));
  }
  // Stays unset to the end of the test, so the lookups below fall through to HOME and then to the
  // current folder.
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(resolve_data_dir(), fs::path("/home/someone/.local/share/.varnica"));
  }
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(resolve_data_dir(), fs::path("./.varnica"));
  // A portable value that is not valid UTF-8 is passed over.
  ScopedEnv bad("VARNICA_PORTABLE_DATA", "/data/\xff");
  EXPECT_EQ(resolve_data_dir(), fs::path("./.varnica"));
}

TEST(FrontendDir, BesideTheExecutableThenOneUp) {
  TempDir root;
  fs::create_directories(root / "bin");
  // No executable is ever created here: the search works from the path alone.
  EXPECT_EQ(find_frontend_dir_for(root / "bin/varnica"), std::nullopt);

  fs::create_directories(root / "frontend/dist");
  EXPECT_EQ(find_frontend_dir_for(root / "bin/varnica"), root / "frontend/dist");

  fs::create_directories(root / "bin/frontend/dist");
  // Both candidates exist now, and the one beside the executable wins.
  EXPECT_EQ(find_frontend_dir_for(root / "bin/varnica"), root / "bin/frontend/dist");

  // "frontend" without "dist", or "dist" that is a file, does not count.
  TempDir other;
  fs::create_directories(other / "bin/frontend");
  other.write("frontend/dist", "not a folder");
  EXPECT_EQ(find_frontend_dir_for(other / "bin/varnica"), std::nullopt);
  EXPECT_EQ(find_frontend_dir_for("varnica"), std::nullopt);
}

TEST(FrontendDir, DebugForm) {
  EXPECT_EQ(optional_path_debug_form(std::nullopt), "None");
  EXPECT_EQ(optional_path_debug_form(fs::path("/a/frontend/dist")), "Some(\"/a/frontend/dist\")");
  // The input is /a\b"c; the backslash and the quote each gain a backslash in the output.
  EXPECT_EQ(optional_path_debug_form(fs::path("/a\\b\"c")), "Some(\"/a\\\\b\\\"c\")");
}

}  // namespace
}  // namespace varnica::app
