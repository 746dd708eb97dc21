// The pieces of a tag-file run on their own: the same-stem name and the sidecar key, the
// reading rules of the tag text, the order and counting of results, the grouping of media
// (with the case behaviour of folders injected), and the atomic write of a sidecar.
#include "db/library.hpp"
#include "platform/folder_case.hpp"
#include "services/library_fixture.hpp"
#include "services/wd14/paths.hpp"
#include "services/wd14/resolve.hpp"
#include "services/wd14/sidecar_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/resource.h>

namespace varnica::services::wd14 {
namespace {

namespace fs = std::filesystem;

TEST(Wd14Paths, SameStemNamesKeysAndContainment) {
  const std::vector<std::pair<std::string, std::string>> derived = {
      {"/m/photo.png", "/m/photo.txt"}, {"/m/clip.tar.gz", "/m/clip.tar.txt"},
      {"/m/photo", "/m/photo.txt"},     {"/m/.hidden", "/m/.hidden.txt"},
      {"/m/photo.", "/m/photo.txt"},    {"/a.b/photo", "/a.b/photo.txt"},
  };
  for (const auto& [media, sidecar] : derived)
    EXPECT_EQ(derived_sidecar_path(media), fs::path(sidecar)) << media;

  EXPECT_EQ(sidecar_key("Ab", false), std::string("A\0b\0", 4));
  EXPECT_EQ(sidecar_key("Ab", true), std::string("a\0b\0", 4));
  EXPECT_EQ(sidecar_key("\xC3\x89", true), std::string("\xC9\0", 2));  // only A-Z fold
  EXPECT_EQ(sidecar_key("\xF0\x9F\x98\x80", false), std::string("\x3D\xD8\x00\xDE", 4));
  // Bytes that are not UTF-8 keep distinct keys: each is its own lone surrogate.
  EXPECT_EQ(sidecar_key("\xE9", false), std::string("\xE9\xDC", 2));
  EXPECT_NE(sidecar_key("\xE9", false), sidecar_key("\xEA", false));
  EXPECT_NE(sidecar_key("caf\xE9", false), sidecar_key("caf\xEF\xBF\xBD", false));
  EXPECT_LT(sidecar_key("ab", false), sidecar_key("abc", false));

  EXPECT_TRUE(path_inside("/root/a/b", "/root"));
  EXPECT_TRUE(path_inside("/root", "/root/"));
  EXPECT_FALSE(path_inside("/rooted/a", "/root"));
  EXPECT_FALSE(path_inside("/ro", "/root"));

  EXPECT_EQ(quoted_literal("a\"b\\\t\r\n"), R"("a\"b\\\t\r\n")");
  EXPECT_EQ(quoted_literal(std::string("x\0y\x01\xC2\x85", 6)), R"("x\0y\u{1}\u{85}")");
}

TEST(Wd14Parse, ReadingRules) {
  using Names = std::set<std::string>;
  const std::vector<std::pair<std::string, Names>> accepted = {
      {" Blue_Hair , ,blue_hair,,\n", {"blue_hair"}},
      {"a\r\n", {"a"}},
      {"", {}},
      {" \t\n", {}},
      {"\xEF\xBB\xBF"
       "cat, dog",
       {"cat", "dog"}},                  // a byte-order mark is dropped
      {"\xE3\x80\x80x\xC2\xA0", {"x"}},  // U+3000 and U+00A0 are white space
      {"\xCE\xA3\xCE\x91\xCE\xA3", {"\xCF\x83\xCE\xB1\xCF\x82"}},  // final sigma
      {std::string(1024, 'A'), {std::string(1024, 'a')}},
  };
  for (const auto& [text, names] : accepted) {
    auto parsed = parse_wd14_tags(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(*parsed, names) << text;
  }
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "t" + std::to_string(i) + ",";
  EXPECT_EQ(parse_wd14_tags(many)->size(), 10000u);
  std::string copies;
  for (int i = 0; i < 20000; ++i) copies += "same,";
  EXPECT_EQ(parse_wd14_tags(copies)->size(), 1u);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a\nb", "Tags may not contain control characters"},
      {"a\x7f", "Tags may not contain control characters"},
      {"a\xC2\x85z", "Tags may not contain control characters"},
      {"caf\xE9", "Sidecar is not valid UTF-8"},
      {std::string(1025, 'a'), "Tag exceeds the 1024-byte limit"},
      {many + "one_more", "Sidecar exceeds the 10000-tag limit"},
  };
  for (const auto& [text, error] : refused) {
    auto parsed = parse_wd14_tags(text);
    ASSERT_FALSE(parsed) << text.substr(0, 40);
    EXPECT_EQ(parsed.error(), error);
  }
}

TEST(Wd14Results, OrderAndCounting) {
  const auto result = [](SidecarStatus s, std::string path) {
    SidecarResult r;
    r.status = s;
    r.sidecar_path = std::move(path);
    return r;
  };
  using S = SidecarStatus;
  std::vector<SidecarResult> results = {
      result(S::Exported, "b.txt"),           result(S::FailedRead, "c.txt"),
      result(S::SkippedExists, "a.txt"),      result(S::FailedValidation, "b.txt"),
      result(S::FailedWrite, "a.txt"),        result(S::SkippedMissing, "B.txt"),
      result(S::Imported, "dir/a.txt.bak"),   result(S::Imported, "dir/a.txt"),
      result(S::ImportedNotRemoved, "z.txt"), result(S::Absorbed, "dir/a.txt"),
  };
  results[7].tags_added = 7;  // the first of two equal keys stays first
  sort_results(results);
  std::vector<std::pair<std::string, std::string>> order;
  for (const auto& r : results) order.emplace_back(status_name(r.status), r.sidecar_path);
  EXPECT_EQ(order,
            (std::vector<std::pair<std::string, std::string>>{{"failed_write", "a.txt"},
                                                              {"failed_validation", "b.txt"},
                                                              {"failed_read", "c.txt"},
                                                              {"imported_not_removed", "z.txt"},
                                                              {"skipped_missing", "B.txt"},
                                                              {"skipped_exists", "a.txt"},
                                                              {"exported", "b.txt"},
                                                              {"imported", "dir/a.txt"},
                                                              {"absorbed", "dir/a.txt"},
                                                              {"imported", "dir/a.txt.bak"}}));
  EXPECT_EQ(results[7].tags_added, 7u);

  // found, succeeded, skipped, failed, written, removed
  const std::vector<std::pair<S, std::array<int, 6>>> counted = {
      {S::Imported, {1, 1, 0, 0, 0, 0}},
      {S::Absorbed, {1, 1, 0, 0, 0, 1}},
      {S::Exported, {0, 1, 0, 0, 1, 0}},
      {S::SkippedMissing, {0, 0, 1, 0, 0, 0}},
      {S::SkippedExists, {1, 0, 1, 0, 0, 0}},
      {S::ImportedNotRemoved, {1, 0, 0, 1, 0, 0}},
      {S::FailedValidation, {0, 0, 0, 1, 0, 0}},
      {S::FailedRead, {1, 0, 0, 1, 0, 0}},
      {S::FailedDatabase, {1, 0, 0, 1, 0, 0}},
      {S::FailedWrite, {0, 0, 0, 1, 0, 0}},
      {S::ConflictingMediaStem, {0, 0, 0, 1, 0, 0}},
  };
  for (const auto& [status, want] : counted) {
    Wd14Counters c;
    SidecarResult r = result(status, "x");
    r.tags_parsed = 3;
    r.tags_added = 2;
    count_result(c, r);
    const std::array<int, 6> got = {int(c.sidecars_found),   int(c.sidecars_succeeded),
                                    int(c.sidecars_skipped), int(c.sidecars_failed),
                                    int(c.sidecars_written), int(c.sidecars_removed)};
    EXPECT_EQ(got, want) << status_name(status);
    EXPECT_EQ(c.tags_parsed + c.tags_added, 5u);
  }
}

TEST(Wd14Grouping, CaseBehaviourOfTheFolderDecidesWhichMediaShareASidecar) {
  EXPECT_TRUE(platform::case_sensitive_for(0xEF53, 0));            // ext4
  EXPECT_FALSE(platform::case_sensitive_for(0xEF53, 0x40000000));  // ext4 with casefold
  for (std::int64_t magic : {0x4d44LL, 0x2011BAB0LL, 0x5346544eLL, 0xFF534D42LL}) {
    EXPECT_FALSE(platform::case_sensitive_for(magic, 0)) << std::hex << magic;
  }

  test::TestLibrary lib;
  test::TempDir media;
  const std::int64_t d = lib.add_directory(media.path().string());
  for (const char* name : {"Photo.png", "photo.jpg", "other.png"}) {
    std::ofstream(media.path() / name) << "x";
    lib.add_image(d, (media.path() / name).string(), std::string("h") + name);
  }
  db::LibraryRegistry registry(lib.library());
  const std::vector<DirectorySelection> selection = {{"primary", d}};

  auto sensitive =
      resolve_wd14_candidates(registry, selection, [](const fs::path&) { return true; });
  ASSERT_TRUE(sensitive) << sensitive.error().text();
  EXPECT_EQ(sensitive->groups.size(), 3u);
  EXPECT_EQ(sensitive->media_candidates, 3u);

  auto folded = resolve_wd14_candidates(registry, selection, [](const fs::path&) { return false; });
  ASSERT_TRUE(folded);
  ASSERT_EQ(folded->groups.size(), 2u);
  const SidecarGroup& shared = folded->groups.begin()->second.targets.size() == 2
                                   ? folded->groups.begin()->second
                                   : std::next(folded->groups.begin())->second;
  ASSERT_EQ(shared.targets.size(), 2u);
  EXPECT_EQ(shared.sidecar_path.filename(), "Photo.txt");  // capital P sorts first
  EXPECT_TRUE(shared.errors.empty());

  int asked = 0;
  auto unknown = resolve_wd14_candidates(registry, selection,
                                         [&](const fs::path&) -> Result<bool, std::string> {
                                           ++asked;
                                           return std::string("no answer");
                                         });
  ASSERT_TRUE(unknown);
  EXPECT_EQ(asked, 1);  // once per folder
  for (const auto& [key, group] : unknown->groups) {
    ASSERT_EQ(group.errors.size(), group.targets.size());
    EXPECT_EQ(group.errors[0], "Cannot determine filesystem case behavior for " +
                                   fs::canonical(media.path()).string() + ": no answer");
  }

  // A registered folder that became a file refuses the run.
  const fs::path root = fs::canonical(media.path());
  fs::remove_all(media.path());
  std::ofstream(media.path()) << "file";
  auto refused = resolve_wd14_candidates(registry, selection);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Bad request: Registered path is not a directory: " + root.string());
  fs::remove(media.path());
}

class Wd14Write : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_sidecar_folder(dir.path() / "x.txt");
    ASSERT_TRUE(opened);
    folder = std::move(*opened);
  }
  std::pair<std::uint64_t, std::uint64_t> folder_state() {
    struct stat st {};
    ::fstat(folder.fd.fd, &st);
    return {modified_nanos(st), static_cast<std::uint64_t>(st.st_size)};
  }
  std::optional<WriteOutcome> outcome(const std::string& name, const std::string& bytes, bool overwrite,
                                      std::uint64_t modified, std::uint64_t size) {
    auto r = write_sidecar_file(folder, name, bytes, overwrite, modified, size);
    if (!r) return std::nullopt;
    return *r;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir.path() / name);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  test::TempDir dir;
  SidecarFolder folder;
};

TEST_F(Wd14Write, KeepsCreatesReplacesAndNeverLeavesATemporaryFile) {
  std::ofstream(dir.path() / "a.txt") << "old";
  auto [modified, size] = folder_state();
  EXPECT_EQ(outcome("a.txt", "new", false, modified, size),
            WriteOutcome::KeptExisting);
  EXPECT_EQ(read("a.txt"), "old");
  EXPECT_EQ(outcome("a.txt", "new", true, modified, size),
            WriteOutcome::Written);
  EXPECT_EQ(read("a.txt"), "new");
  std::tie(modified, size) = folder_state();
  EXPECT_EQ(outcome("b.txt", "b", false, modified, size),
            WriteOutcome::Written);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt"}));

  // A folder that changed since it was checked is not written to.
  auto stale = write_sidecar_file(folder, "c.txt", "c", false, modified, size);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "sidecar directory changed after validation");

  // A write that fails half-way (the file-size limit, which holds for root too) leaves the old
  // file as it was and no temporary file.
  std::tie(modified, size) = folder_state();
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = write_sidecar_file(folder, "a.txt", "longer than two bytes", true, modified, size);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(" at path \"" + dir.path().string() + "/.tmp"), std::string::npos)
      << failed.error();
  EXPECT_EQ(read("a.txt"), "new");
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(Wd14Write, RestoringAClaimedFileNeverReplacesANewOne) {
  std::ofstream(dir.path() / ".a.txt.claim") << "claimed";
  ASSERT_TRUE(restore_same_stem_name(folder, ".a.txt.claim", "a.txt", nullptr));
  EXPECT_EQ(names(), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(read("a.txt"), "claimed");

  fs::rename(dir.path() / "a.txt", dir.path() / ".a.txt.claim");
  std::ofstream(dir.path() / "a.txt") << "appeared meanwhile";
  const std::string bytes = "claimed";
  auto kept = restore_same_stem_name(folder, ".a.txt.claim", "a.txt", &bytes);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), "File exists");
  EXPECT_EQ(read("a.txt"), "appeared meanwhile");
  EXPECT_EQ(read(".a.txt.claim"), "claimed");
}

}  // namespace
}  // namespace varnica::services::wd14
