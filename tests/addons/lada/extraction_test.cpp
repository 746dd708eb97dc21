/*
 * Builds small tar.zst packages member by member, unpacks them with extract_lada_package, and
 * checks the resulting tree or the exact error text. The fixture holds one temporary folder, one
 * staging path inside it and one cancel flag, so a test that unpacks several times keeps using the
 * same staging path and must clear it where leftovers would matter. Accepted archives pin names,
 * modes and limits; refused ones must also leave nothing beside the staging folder.
 */
#include "addons/lada_install/extraction.hpp"

#include "support/lada_archive.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;
using test::TarMember;

// GoogleTest builds a new fixture for each test, so the cancel flag starts false every time.
// staging is computed from dir, which therefore has to stay declared before it.
struct ExtractionTest : ::testing::Test {
  test::TempDir dir;
  fs::path staging = dir / "addons/.lada-staging-1";
  std::atomic<bool> cancel{false};

  // Uses the same archive path on each call and does not clear staging itself. The default
  // installed size is 1 << 20 bytes (1 MiB), far above the small contents used here, so only a
  // test that passes its own value meets that limit.
  Result<void, std::string> extract(const std::vector<TarMember>& members,
                                    const std::string& layer = "runtime",
                                    std::uint64_t installed = 1 << 20) {
    const fs::path archive = dir / "pkg.tar.zst";
    test::write_tar_zst(archive, members);
    return extract_lada_package(archive, staging, installed, layer, cancel);
  }

  // Every path under the temporary folder apart from the archive, relative to it.
  std::vector<std::string> outside_staging() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      const auto rel = fs::relative(e.path(), dir.path()).string();
      // The folder addons is skipped by equality but the staging folder by prefix:
      // addons/.lada-staging-1/runtime/a is ignored, while addons/escape would still be reported.
      if (rel == "pkg.tar.zst" || rel == "addons" || rel.rfind("addons/.lada-staging-1", 0) == 0) {
        continue;
      }
      out.push_back(rel);
    }
    return out;
  }
};

TEST_F(ExtractionTest, UnpacksFilesWithTheirModesAndLongNames) {
  // 150 letters do not fit the 100-byte name field of a tar header, so this name has to travel in
  // a GNU long-name member ahead of its entry.
  const std::string long_name = "runtime/" + std::string(150, 'n') + "/lib.so";
  const auto r = extract({
      {"runtime/", "", '5', 0755},
      {"runtime/bin/varnica-lada-sidecar", "#!/bin/sh\n", '0', 04775},
      {"runtime/share/data", "abc", '\0', 0777 & ~0111},
      test::gnu_long_name(long_name),
      {"ignored", "long", '0'},
      test::pax_member('x', {{"path", "runtime/pax/name"}}),
      {"ignored-too", "pax", '0'},
  });
  ASSERT_TRUE(r) << r.error();
  const auto mode = [&](const std::string& rel) {
    return fs::status(staging / rel).permissions() & fs::perms::all;
  };
  EXPECT_EQ(mode("runtime/bin/varnica-lada-sidecar"), fs::perms(0755));  // no setuid kept
  // The archive asks for 0777 & ~0111 = 0666. With no execute bit set the file ends up as 0644, so
  // write permission for group and others is dropped.
  EXPECT_EQ(mode("runtime/share/data"), fs::perms(0644));
  // Reading the text back proves that the entry headed "ignored" was written under the long name
  // given by the member before it.
  std::ifstream in(staging / long_name);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "long");
  EXPECT_TRUE(fs::exists(staging / "runtime/pax/name"));
  // Models are never executable.
  ASSERT_TRUE(extract({{"models/m.pt", "w", '0', 0755}}, "models"));
  EXPECT_EQ(mode("models/m.pt"), fs::perms(0644));
}

TEST_F(ExtractionTest, RefusesHostileArchives) {
  // The refusals split by cause: a name that leaves or misses the layer's folder gives the first
  // text, a forbidden entry type or a repeated file gives the second.
  const std::string outside = "LADA package contains a path outside its runtime layer";
  const std::string bad = "LADA package contains links, special files, or duplicate entries";
  TarMember global_header = test::pax_member('g', {{"comment", "c"}});
  global_header.name = "runtime/pax_global_header";
  // The repeated file is spelled runtime//a the second time, so duplicates have to be recognised
  // by the path they lead to and not by their raw text.
  struct Case {
    const char* name;
    std::vector<TarMember> members;
    std::string error;
    std::uint64_t installed = 1 << 20;
  } cases[] = {
      {"symlink", {{"runtime/l", "", '2', 0777, "/etc/passwd"}}, bad},
      {"hard link", {{"runtime/a", "x"}, {"runtime/h", "", '1', 0644, "../../escape"}}, bad},
      {"dot dot", {{"runtime/../escape", "x"}}, outside},
      {"backslash dot dot", {{"runtime\\..\\..\\escape", "x"}}, outside},
      {"absolute", {{"/tmp/escape", "x"}}, outside},
      {"leading dot", {{"./runtime/a", "x"}}, outside},
      {"empty path", {{"", "x"}}, outside},
      {"models in runtime", {{"models/x", "x"}}, outside},
      // Named inside the layer, so that its type is what refuses it.
      {"pax global header", {global_header, {"runtime/a", "x"}}, bad},
      {"pax path escaping",
       {test::pax_member('x', {{"path", "../escape"}}), {"runtime/a", "x"}},
       outside},
      {"GNU sparse", {{"runtime/s", "x", 'S'}}, bad},
      {"FIFO", {{"runtime/fifo", "", '6'}}, bad},
      {"the same file twice", {{"runtime/a", "1"}, {"runtime//a", "2"}}, bad},
      {"over installed size",
       {{"runtime/a", "12345"}, {"runtime/b", "6"}},
       "LADA package exceeded its declared installed size",
       5},
  };
  for (const auto& c : cases) {
    // A refused archive may leave its earlier members in staging, such as runtime/a ahead of the
    // hard link, so each case starts without them.
    fs::remove_all(staging);
    const auto r = extract(c.members, "runtime", c.installed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(outside_staging(), std::vector<std::string>{}) << c.name;
  }
  // The installed size itself is allowed.
  fs::remove_all(staging);
  // Five bytes against a declared five pass, while the last table case fails with 5 + 1 = 6, so
  // the limit is inclusive.
  EXPECT_TRUE(extract({{"runtime/a", "12345"}}, "runtime", 5));
}

TEST_F(ExtractionTest, CountsEntriesAndReportsDamage) {
  // 1,000,001 folder entries (small: a header each, compressed well).
  std::vector<TarMember> many(kMaxPackageEntries + 1, TarMember{"runtime/", "", '5', 0755});
  // Repeating one folder is not a duplicate error, so the count alone decides: one entry past
  // kMaxPackageEntries fails, and exactly that many pass after pop_back.
  EXPECT_EQ(extract(many).error(), "LADA package contains too many entries");
  many.pop_back();
  EXPECT_TRUE(extract(many));

  const fs::path archive = dir / "damaged.tar.zst";
  std::string raw = test::tar_bytes({{"runtime/a", "x"}});
  // The first byte belongs to the name: 'r' becomes 's'. The path would now lie outside the layer
  // too, so the expected text also shows that the checksum is tested first.
  raw[0] ^= 1;  // the header checksum no longer fits
  test::write_zst(archive, raw);
  const auto damaged = extract_lada_package(archive, staging, 100, "runtime", cancel);
  EXPECT_EQ(damaged.error(), "Failed to read LADA package: header checksum mismatch");
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << "not zstd";
  EXPECT_EQ(extract_lada_package(archive, staging, 100, "runtime", cancel)
                .error()
                .rfind("Failed to read LADA package: ", 0),
            0u);
  EXPECT_EQ(extract_lada_package(dir / "missing", staging, 1, "runtime", cancel)
                .error()
                .rfind("Failed to open LADA package: ", 0),
            0u);
  // Raised before the call, so even a good archive must end as cancelled. The flag stays set,
  // which is why this step comes last.
  cancel = true;
  EXPECT_EQ(extract({{"runtime/a", "x"}}).error(), "LADA installation was cancelled");
}

}  // namespace
}  // namespace varnica::addons::lada
