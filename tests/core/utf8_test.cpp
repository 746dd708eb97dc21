#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace varnica {
namespace {

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"caf\xE9", false, "caf" + r},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", false, r},          // truncated sequence: one replacement
      {"\xC0\xAF", false, r + r},          // overlong form
      {"\xED\xA0\x80", false, r + r + r},  // surrogate
      {"a\xFF\xFE"
       "b",
       false, "a" + r + r + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

// Python's json and file-system decoding turn each \udcXX back into its byte.
TEST(Utf8, JsonStringKeepsEveryByte) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b.png", R"("/a/b.png")"},
      {"quote\"back\\slash\n", R"("quote\"back\\slash\u000a")"},
      {"caf\xC3\xA9.png", "\"caf\xC3\xA9.png\""},
      {"bad\xFF\xC3.png", R"("bad\udcff\udcc3.png")"},
      {"\xED\xA0\x80", R"("\udced\udca0\udc80")"},  // an encoded surrogate is ill-formed
  };
  for (const auto& [bytes, literal] : cases) EXPECT_EQ(json_string_escaping_bytes(bytes), literal);
}

}  // namespace
}  // namespace varnica
