/*
 * Pins three small rules for a directory record: how a share is rounded, which name is shown for a
 * path, and who may see the directory given its switches, the client's zone and the lock.
 */
#include "services/directories/record.hpp"

#include <gtest/gtest.h>

namespace varnica::services::directories {
namespace {

TEST(DirectoryRecord, Percentages) {
  struct Case {
    std::int64_t count, n;
    double pct;
  };
  // Shares are rounded to one decimal, so 2 of 3 gives 66.7. A total of zero or less gives 0
  // rather than a division, and 3 of 2 gives 150, not capped at 100.
  for (const Case c : {Case{5, 0, 0.0}, Case{1, 3, 33.3}, Case{2, 3, 66.7}, Case{3, 3, 100.0},
                       Case{1, 8, 12.5}, Case{3, 2, 150.0}, Case{7, -1, 0.0}}) {
    EXPECT_DOUBLE_EQ(count_percentage(c.count, c.n), c.pct) << c.count << "/" << c.n;
  }
}

TEST(DirectoryRecord, DisplayName) {
  EXPECT_EQ(directory_display_name("/photos/2024"), "2024");
  EXPECT_EQ(directory_display_name("/photos/2024/"), "2024");
  EXPECT_EQ(directory_display_name("/"), "/");
  EXPECT_EQ(directory_display_name("/photos/.."), "/photos/..");
}

TEST(DirectoryRecord, Visibility) {
  using Z = access::ClientZone;
  const Visibility hidden_everywhere{false, false, false};
  const Visibility defaults{};
  const Visibility open_to_all{true, true, true};
  EXPECT_TRUE(is_directory_visible(hidden_everywhere, Z::Localhost, false));
  EXPECT_FALSE(is_directory_visible(hidden_everywhere, Z::Localhost, true));
  EXPECT_TRUE(is_directory_visible(defaults, Z::LocalNetwork, true));
  // The third switch alone shuts out the local network here, and in the last check the second
  // alone shuts out Public.
  EXPECT_FALSE(is_directory_visible(Visibility{true, true, false}, Z::LocalNetwork, false));
  EXPECT_FALSE(is_directory_visible(defaults, Z::Public, false));
  EXPECT_TRUE(is_directory_visible(open_to_all, Z::Public, true));
  EXPECT_FALSE(is_directory_visible(Visibility{true, false, true}, Z::Public, true));
}

}  // namespace
}  // namespace varnica::services::directories
