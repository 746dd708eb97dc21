/*
 * Runs a table of argument lists through parse_command_line and compares both flags and the media
 * path with what each list should give. The path is expected as written, whether or not such a
 * file exists.
 */
#include "app/command_line.hpp"

#include <gtest/gtest.h>

namespace varnica::app {
namespace {

TEST(CommandLine, FlagsAnywhereAndTheFirstCandidateOnly) {
  struct Case {
    std::vector<std::string> args;
    bool svp;
    bool mute;
    std::optional<std::string> candidate;
  };
  // Trailing slashes do not spoil a flag. Near misses such as --svpx are neither flag nor path,
  // and an empty argument is taken as the path ahead of /v/a.mp4.
  const Case cases[] = {
      {{}, false, false, std::nullopt},
      {{"-x", "/v/a.mp4"}, false, false, "/v/a.mp4"},
      {{"/v/a.mp4", "/v/b.mp4"}, false, false, "/v/a.mp4"},
      {{"/v/missing.mp4", "/v/b.mp4"}, false, false, "/v/missing.mp4"},
      {{"--svp"}, true, false, std::nullopt},
      {{"/v/a.mp4", "--mute", "--svp"}, true, true, "/v/a.mp4"},
      {{"--svp/", "--mute//"}, true, true, std::nullopt},
      {{"--svpx", "-svp", "--SVP", "./--svp"}, false, false, "./--svp"},
      {{"--headless", "", "/v/a.mp4"}, false, false, ""},
  };
  for (const auto& c : cases) {
    const CommandLine line = parse_command_line(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(line.svp, c.svp) << shown;
    EXPECT_EQ(line.mute, c.mute) << shown;
    EXPECT_EQ(line.media_candidate, c.candidate) << shown;
  }
}

}  // namespace
}  // namespace varnica::app
