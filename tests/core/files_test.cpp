/*
 * Checks that an atomic write replaces a file in full or reports an Io error, and that it leaves
 * no temporary beside the target. The tests work in temporary folders and count the entries
 * afterwards. The last one checks the time stamp used in file names.
 */
#include "core/files.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace varnica {
namespace {
namespace fs = std::filesystem;

TEST(Files, WriteReplacesContentAndKeepsMode) {
  test::TempDir dir;
  fs::path file = dir.write("secret.txt", "old");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_atomically(file, "new content"));
  EXPECT_EQ(dir.read("secret.txt"), "new content");
  // The file was limited to its owner before the write and no mode was passed, so the new file
  // must take over the old one's mode.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing but the file itself is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // With no file to copy a mode from, the one passed in applies.
  ASSERT_TRUE(write_file_atomically(dir / "fresh.txt", "x",
                                    fs::perms::owner_read | fs::perms::owner_write));
  EXPECT_EQ(fs::status(dir / "fresh.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A temporary that a killed run left under any earlier naming does not block the next write.
TEST(Files, WriteSucceedsBesideALeftoverTemporary) {
  test::TempDir dir;
  // The name carries this process's own pid, as when a pid is used again after a kill. Both writes
  // must succeed without touching the file.
  const auto leftover = dir.write(".settings.json.tmp-" + std::to_string(::getpid()) + "-0", "x");
  ASSERT_TRUE(write_file_atomically(dir / "settings.json", "{}"));
  ASSERT_TRUE(write_file_atomically(dir / "settings.json", "{ }"));
  EXPECT_EQ(dir.read("settings.json"), "{ }");
  EXPECT_TRUE(fs::exists(leftover));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST(Files, FailedWriteLeavesTargetAlone) {
  test::TempDir dir;
  auto r = write_file_atomically(dir / "missing-folder" / "f.txt", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_NE(r.error().message.find("missing-folder"), std::string::npos);
}

TEST(Files, StampIsUtc) {
  using namespace std::chrono;
  // 2026-05-04 07:03:09 UTC
  EXPECT_EQ(utc_file_stamp(system_clock::time_point(seconds(1777878189))), "20260504T070309Z");
}

}  // namespace
}  // namespace varnica
