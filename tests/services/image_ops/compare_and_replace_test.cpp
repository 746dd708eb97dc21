/*
 * Checks that a prepared file takes the place of a target only while the target still has the
 * content the caller last read, known by its hash. On success the prepared content stands under
 * the target's name; on refusal the target keeps what it had. Either way no helper file may be
 * left in the directory, which is why the tests compare the full list of names. The platform's
 * exchange has two forms, chosen by a global switch that each test must set back.
 */
#include "services/image_ops/compare_and_replace.hpp"

#include "platform/file_ops.hpp"
#include "services/importer/file_identity.hpp"
#include "support/image_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::services::image_ops {
namespace {

namespace fs = std::filesystem;

// Runs each case with the atomic exchange and with the two-rename form.
class CompareAndReplace : public ::testing::TestWithParam<bool> {
 protected:
  // The switch outlives the test object, so `TearDown` allows the atomic form again for the tests
  // that follow.
  void SetUp() override { platform::set_atomic_exchange_allowed(GetParam()); }
  void TearDown() override { platform::set_atomic_exchange_allowed(true); }

  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
};

TEST_P(CompareAndReplace, ReplacesOnlyTheExpectedContent) {
  const fs::path target = dir_.path() / "img.png";
  const fs::path prepared = dir_.path() / ".prepared";
  test::write_file(target, "old content");
  test::write_file(prepared, "new content");
  const std::string old_hash = *importer::compute_file_hash(target);

  {
    TempFileGuard guard(prepared);
    ASSERT_TRUE(compare_and_replace_file(guard, target, old_hash));
    // The prepared name no longer exists after the exchange, so the guard must have given up its
    // claim on it.
    EXPECT_FALSE(guard.armed());
  }
  EXPECT_EQ(test::read_file(target), "new content");
  EXPECT_EQ(names(), std::vector<std::string>{"img.png"});

  // Someone changed the file since the caller read it: their content stays, nothing is left.
  test::write_file(prepared, "third");
  {
    TempFileGuard guard(prepared);
    // `old_hash` is stale by now: the first exchange left "new content" in the target, which
    // stands for a change by someone else.
    auto r = compare_and_replace_file(guard, target, old_hash);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::BadRequest);
    EXPECT_EQ(r.error().message(), kImageChanged);
  }
  EXPECT_EQ(test::read_file(target), "new content");
  EXPECT_EQ(names(), std::vector<std::string>{"img.png"});
}

TEST_P(CompareAndReplace, FailedExchangeLeavesTheTargetInPlace) {
  const fs::path target = dir_.path() / "img.png";
  test::write_file(target, "old content");
  const std::string old_hash = *importer::compute_file_hash(target);
  // The prepared file vanished before the exchange (hashing it fails first).
  TempFileGuard gone(dir_.path() / ".missing");
  auto r = compare_and_replace_file(gone, target, old_hash);
  ASSERT_FALSE(r);
  // `rfind` from position 0 tests for the prefix only, as the rest of the message comes from the
  // failure itself.
  EXPECT_EQ(r.error().message().rfind("IO error: ", 0), 0u) << r.error().message();
  EXPECT_EQ(test::read_file(target), "old content");
  EXPECT_EQ(names(), std::vector<std::string>{"img.png"});
}

INSTANTIATE_TEST_SUITE_P(Modes, CompareAndReplace, ::testing::Bool());

TEST(ExchangeIntoPlace, TwoRenameFormRefusesToOverwriteAndKeepsBothFiles) {
  test::TempDir dir;
  // This test is outside the parameterised fixture, so it picks the form itself. Its checks are
  // `EXPECT`s, so a failed one does not skip the reset at the end.
  platform::set_atomic_exchange_allowed(false);
  const fs::path target = dir.path() / "t", replacement = dir.path() / "r",
                 displaced = dir.path() / "d";
  test::write_file(target, "T");
  test::write_file(replacement, "R");
  test::write_file(displaced, "someone's");
  // The displaced name is taken: nothing moves.
  EXPECT_FALSE(platform::exchange_into_place(target, replacement, displaced));
  EXPECT_EQ(test::read_file(target), "T");
  EXPECT_EQ(test::read_file(displaced), "someone's");
  fs::remove(displaced);
  EXPECT_TRUE(platform::exchange_into_place(target, replacement, displaced));
  EXPECT_EQ(test::read_file(target), "R");
  EXPECT_EQ(test::read_file(displaced), "T");
  EXPECT_FALSE(fs::exists(replacement));
  platform::set_atomic_exchange_allowed(true);
}

}  // namespace
}  // namespace varnica::services::image_ops
