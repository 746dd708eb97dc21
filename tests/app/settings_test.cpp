/*
 * Pins down how settings.json is read, merged with the built-in defaults and rewritten. Reading is
 * lenient: a missing, broken or non-object file counts as empty, and get_settings_section lays
 * what is stored over the defaults. Writing is strict: ensure_library_uuid and
 * update_settings_file refuse, set aside or leave alone whatever they cannot change properly.
 * Tests that touch the disk use a temporary folder and compare the file's exact text where
 * formatting or untouched bytes matter.
 */
#include "app/settings.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace varnica::app {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

// Sorted because directory_iterator gives entries in no particular order, while callers index into
// the result or compare the whole list.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Settings, MissingFileReadsAsDefaults) {
  test::TempDir dir;
  // The loader returns only what is stored, here an empty object; the defaults come in with
  // get_settings_section below.
  EXPECT_EQ(load_settings_file(dir.path()), json::object());
  json network = get_settings_section(dir.path(), "network");
  EXPECT_EQ(network, default_settings()["network"]);
  EXPECT_EQ(network.size(), 7u);
  EXPECT_EQ(network["local_port"], 8790);
  // A section that has no default reads as an empty object, not as null, so callers can look up
  // keys in it directly.
  EXPECT_EQ(get_settings_section(dir.path(), "lada"), json::object());
  EXPECT_EQ(default_settings().size(), 9u);
}

TEST(Settings, SectionsMergeStoredOverDefaults) {
  struct Case {
    const char* name;
    const char* stored;  // the whole file
    const char* section;
    const char* check;     // JSON pointer into the section, or "" for the whole section
    const char* expected;  // JSON text
  };
  // The merge goes key by key: with {"network":{"local_port":9000}} stored, /local_port gives 9000
  // and /public_port still gives the default 8791. A stored null counts as a value and hides the
  // default, and a stored scalar or array replaces whatever the default holds there, even a whole
  // section.
  const Case cases[] = {
      {"stored key wins", R"({"network":{"local_port":9000,"extra":1}})", "network", "/local_port",
       "9000"},
      {"unknown stored key stays", R"({"network":{"local_port":9000,"extra":1}})", "network",
       "/extra", "1"},
      {"defaults fill the rest", R"({"network":{"local_port":9000}})", "network", "/public_port",
       "8791"},
      {"text replaces null default", R"({"svp":{"custom_super":"x"}})", "svp", "/custom_super",
       R"("x")"},
      {"stored null stays null", R"({"family_mode":{"pin_hash":null}})", "family_mode", "/pin_hash",
       "null"},
      {"stored null replaces a number", R"({"network":{"local_port":null}})", "network",
       "/local_port", "null"},
      {"non-object section replaces", R"({"network":5})", "network", "", "5"},
      {"array replaces whole", R"({"svp":{"enabled":[1,2]}})", "svp", "/enabled", "[1,2]"},
      {"section without default as stored", R"({"lada":{"a":1}})", "lada", "", R"({"a":1})"},
      {"array file reads as defaults", R"([1,2])", "cast", "", R"({"enabled":true})"},
      {"broken file reads as defaults", R"({"cast":)", "cast", "", R"({"enabled":true})"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    dir.write("settings.json", c.stored);
    json section = get_settings_section(dir.path(), c.section);
    // at() throws when the pointer leads nowhere, so a key lost in the merge fails the test
    // instead of passing as null.
    json got = *c.check ? section.at(json::json_pointer(c.check)) : section;
    EXPECT_EQ(got, json::parse(c.expected)) << c.name;
  }
}

TEST(Settings, MergeIsDeepAndLeavesInputsAlone) {
  json defaults = {{"a", {{"x", 1}, {"y", {{"z", 2}}}}}, {"list", {1, 2, 3}}};
  json stored = {{"a", {{"y", {{"w", 3}}}}}, {"list", {9}}};
  // The copies are taken before the merge, so a merge that worked in place on either argument
  // would show up in the last two checks.
  json before_d = defaults, before_s = stored;
  json merged = merge_settings(defaults, stored);
  // x exists only in the defaults and stays 1; y is an object on both sides, so w and z are
  // joined; list is an array, so [9] replaces [1,2,3] without merging elements.
  EXPECT_EQ(merged, json::parse(R"({"a":{"x":1,"y":{"w":3,"z":2}},"list":[9]})"));
  EXPECT_EQ(defaults, before_d);
  EXPECT_EQ(stored, before_s);
}

TEST(Settings, SerialisedFormIsSortedIndentedAndKeepsNumberKinds) {
  json v = json::parse(R"({"b":{"z":8790,"a":1.3},"a":[],"c":{},"d":0.75})");
  // The exact text is fixed: keys sorted at each depth, two spaces of indent, empty containers on
  // one line and no newline at the end. 8790 must not turn into 8790.0, nor 1.3 into a longer
  // decimal.
  EXPECT_EQ(serialize_settings(v),
            "{\n  \"a\": [],\n  \"b\": {\n    \"a\": 1.3,\n    \"z\": 8790\n  },\n  \"c\": {},\n"
            "  \"d\": 0.75\n}");
}

TEST(Settings, EnsureLibraryUuidCreatesAndKeepsTheIdentity) {
  // The fixed 4 and the [89ab] are the version and variant digits that mark a random UUID.
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  test::TempDir dir;
  auto first = ensure_library_uuid(dir.path());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(std::regex_match(*first, uuid_v4));
  // Only the identity is written; the defaults are not copied into the file.
  EXPECT_EQ(dir.read("settings.json"), "{\n  \"library_uuid\": \"" + *first + "\"\n}");

  auto second = ensure_library_uuid(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(Settings, EnsureLibraryUuidRepairsMissingOrEmptyIdentity) {
  // An empty string, a value of the wrong type and a missing key all count as having no identity,
  // and each gets a new one without losing the network section.
  for (const char* stored :
       {R"({"library_uuid":"","network":{"local_port":1}})",
        R"({"library_uuid":7,"network":{"local_port":1}})", R"({"network":{"local_port":1}})"}) {
    test::TempDir dir;
    dir.write("settings.json", stored);
    auto uuid = ensure_library_uuid(dir.path());
    ASSERT_TRUE(uuid) << stored;
    EXPECT_EQ(uuid->size(), 36u);
    std::string text = dir.read("settings.json");
    // Holds because the rewritten file has sorted keys, whatever order the stored text had.
    EXPECT_LT(text.find("library_uuid"), text.find("network")) << text;
    json saved = json::parse(text);
    EXPECT_EQ(saved["library_uuid"], *uuid);
    EXPECT_EQ(saved["network"]["local_port"], 1);
  }
}

TEST(Settings, EnsureLibraryUuidRefusesNonObjects) {
  test::TempDir dir;
  // Valid JSON of the wrong kind is an error here, though plain reading treats it as empty;
  // writing an identity would mean discarding the user's content, so the file must stay as it was.
  dir.write("settings.json", "[1,2]");
  auto r = ensure_library_uuid(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "settings.json is not a JSON object");
  EXPECT_EQ(dir.read("settings.json"), "[1,2]");
}

TEST(Settings, UnparseableFileIsKeptAsideBeforeReplacement) {
  test::TempDir dir;
  // The old identity is visible in the text, but the file does not parse, so nothing is salvaged
  // from it and a new UUID is made.
  dir.write("settings.json", "{\"library_uuid\": \"abc\", broken");
  auto uuid = ensure_library_uuid(dir.path());
  ASSERT_TRUE(uuid);
  EXPECT_NE(*uuid, "abc");
  EXPECT_EQ(json::parse(dir.read("settings.json")), json({{"library_uuid", *uuid}}));
  auto names = files_in(dir.path());
  ASSERT_EQ(names.size(), 2u);
  // "settings.json" is a prefix of the backup's name and therefore sorts first, which puts the
  // backup at index 1. Its stamp is eight digits, T, six digits and Z.
  EXPECT_TRUE(
      std::regex_match(names[1], std::regex(R"(settings\.json\.corrupt-\d{8}T\d{6}Z\.bak)")))
      << names[1];
  EXPECT_EQ(dir.read(names[1]), "{\"library_uuid\": \"abc\", broken");
}

TEST(Settings, UpdatesAreSerialisedAndNeverLost) {
  test::TempDir dir;
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Reading, changing and writing must form one exclusive step. If two threads both read a
        // count of 10, both would store 11 and the total would end below 8 * 25 = 200.
        auto r = update_settings_file(dir.path(), [&](json& s) -> Result<bool> {
          s["count"] = s.value("count", 0) + 1;
          s["t" + std::to_string(t)] = i;
          return true;
        });
        // Inside the lambda this ends only the thread it runs on; the count check after the joins
        // then fails as well.
        ASSERT_TRUE(r);
      }
    });
  }
  for (auto& th : threads) th.join();
  json saved = load_settings_file(dir.path());
  EXPECT_EQ(saved["count"], kThreads * kEach);
  // No temporary file, lock file or backup may remain beside the settings once the updates are
  // done.
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(Settings, FailedUpdateWritesNothing) {
  test::TempDir dir;
  dir.write("settings.json", R"({"a":1})");
  // The callback changes its document before it fails, so this shows that the change stays in
  // memory. Comparing raw text also rules out a rewrite that merely reformats the file.
  auto r = update_settings_file(dir.path(), [](json& s) -> Result<bool> {
    s["a"] = 2;
    return Error::other("no");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(dir.read("settings.json"), R"({"a":1})");
}

}  // namespace
}  // namespace varnica::app

namespace varnica::app {
namespace {

TEST(Settings, StoredPixelLimitsKeepDefaultsForWhatIsMissingOrWrong) {
  test::TempDir dir;
  // Each limit falls back by itself: a max_side of 0 gives the default 16384 while the valid
  // max_pixels beside it is kept. Zero, negative numbers and text count as wrong, but a side too
  // large for 32 bits is capped at 4294967295 instead of being dropped.
  const struct {
    const char* file;
    std::uint32_t side;
    std::uint64_t pixels;
  } cases[] = {
      {"", 16384, 200'000'000},
      {"not json", 16384, 200'000'000},
      {R"({"image_decoding": {"max_side": 4000}})", 4000, 200'000'000},
      {R"({"image_decoding": {"max_side": 0, "max_pixels": 1000000}})", 16384, 1'000'000},
      {R"({"image_decoding": {"max_side": -5, "max_pixels": "many"}})", 16384, 200'000'000},
      {R"({"image_decoding": {"max_side": 99999999999}})", 4294967295u, 200'000'000},
      {R"({"image_decoding": 7})", 16384, 200'000'000},
  };
  for (const auto& c : cases) {
    // The unnamed stream truncates the previous case's text and closes at the end of this
    // statement, so the file is complete before it is read.
    std::ofstream(dir / "settings.json") << c.file;
    const auto limits = stored_pixel_limits(dir.path());
    EXPECT_EQ(limits.max_side, c.side) << c.file;
    EXPECT_EQ(limits.max_pixels, c.pixels) << c.file;
  }
}

}  // namespace
}  // namespace varnica::app
