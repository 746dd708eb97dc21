/*
 * Checks that each new snapshot store gets a root of its own in the system temp directory, named
 * from the process id and a random UUID, and that the path is exported through an environment
 * variable while nothing is created on disk.
 */
#include "playback/svp_snapshot.hpp"

#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <regex>

namespace varnica::playback {
namespace {

TEST(SvpSnapshotStore, FreshExportedRootThatIsNotCreated) {
  test::ScopedEnv restore("VARNICA_SVP_SNAPSHOT_ROOT", std::nullopt);
  auto first = create_svp_snapshot_store();
  ASSERT_TRUE(first) << first.error().message;
  const std::string name = (*first)->root.filename().string();
  // The fixed 4 and the [89ab] digit are the version and variant marks of a random (version 4)
  // UUID.
  const std::regex pattern("varnica-svp-snapshots-" + std::to_string(::getpid()) +
                           "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(name, pattern)) << name;
  EXPECT_EQ((*first)->root.parent_path(), std::filesystem::temp_directory_path());
  // Read before the second store is made, while the first root is the latest one. The std::string
  // on the right makes this compare text, not pointers.
  EXPECT_EQ(std::getenv("VARNICA_SVP_SNAPSHOT_ROOT"), (*first)->root.string());
  EXPECT_FALSE(std::filesystem::exists((*first)->root));

  auto second = create_svp_snapshot_store();
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->root, (*first)->root);
}

}  // namespace
}  // namespace varnica::playback
