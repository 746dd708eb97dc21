/*
 * Pins the rules that decide what a client may reach from where it connects. A peer address maps
 * to a zone, an access level admits some zones, and the zone together with the lock flag selects
 * the visible directories. Unknown input falls to the strict side: a strange address or zone name
 * counts as Public, and a strange access level admits no zone. The directory tests run on a small
 * database made for each test.
 */
#include "services/access/zones.hpp"

#include "support/sqlite_fixture.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace varnica::services::access {
namespace {

TEST(ClientZones, ClassifiesPeerAddresses) {
  const std::pair<const char*, ClientZone> cases[] = {
      {"127.0.0.1", ClientZone::Localhost},
      {"127.255.0.9", ClientZone::Localhost},
      {"10.0.0.1", ClientZone::LocalNetwork},
      {"172.15.255.255", ClientZone::Public},
      {"172.16.0.0", ClientZone::LocalNetwork},
      {"172.31.255.255", ClientZone::LocalNetwork},
      {"172.32.0.0", ClientZone::Public},
      {"192.168.1.20", ClientZone::LocalNetwork},
      {"169.254.0.1", ClientZone::LocalNetwork},
      {"169.253.0.1", ClientZone::Public},
      {"100.63.255.255", ClientZone::Public},
      {"100.64.0.0", ClientZone::LocalNetwork},
      {"100.127.255.255", ClientZone::LocalNetwork},
      {"100.128.0.0", ClientZone::Public},
      {"0.0.0.0", ClientZone::Public},
      {"255.255.255.255", ClientZone::Public},
      {"224.0.0.1", ClientZone::Public},
      {"::1", ClientZone::Localhost},
      {"::", ClientZone::Public},
      {"::ffff:127.0.0.1", ClientZone::Localhost},
      {"::ffff:192.168.1.20", ClientZone::LocalNetwork},
      {"::ffff:10.0.0.1", ClientZone::LocalNetwork},
      {"::ffff:203.0.113.5", ClientZone::Public},
      {"::127.0.0.1", ClientZone::Public},
      {"fe80::1", ClientZone::Public},
      {"fd00::1", ClientZone::Public},
      {"fd7a:115c:a1e0::1", ClientZone::LocalNetwork},
      {"fd7a:115c:a1e0:ab12::1", ClientZone::LocalNetwork},
      {"fd7a:115c:a1e1::1", ClientZone::Public},
      {"203.0.113.5", ClientZone::Public},
      {"not an address", ClientZone::Public},
  };
  for (const auto& [address, zone] : cases)
    EXPECT_EQ(classify_client_zone(address), zone) << address;
}

TEST(ClientZones, NamesRoundTripAndUnknownIsPublic) {
  for (auto z : {ClientZone::Localhost, ClientZone::LocalNetwork, ClientZone::Public})
    EXPECT_EQ(client_zone_from_name(client_zone_name(z)), z);
  // Names match by exact case; a misspelt one must not gain the rights of a nearer zone.
  EXPECT_EQ(client_zone_from_name("LOCALHOST"), ClientZone::Public);
}

TEST(ClientZones, AccessLevelsAdmitTheirZoneAndNearerOnes) {
  struct Case {
    const char* level;
    bool localhost, lan, pub;
  };
  const Case cases[] = {
      {"localhost", true, false, false}, {"local_network", true, true, false},
      {"public", true, true, true},      {"Localhost", false, false, false},
      {"", false, false, false},         {"admin", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access_level_allows_zone(c.level, ClientZone::Localhost), c.localhost) << c.level;
    EXPECT_EQ(access_level_allows_zone(c.level, ClientZone::LocalNetwork), c.lan) << c.level;
    EXPECT_EQ(access_level_allows_zone(c.level, ClientZone::Public), c.pub) << c.level;
  }
}

class VisibleDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rows 3 and 4 hold a 2 in one switch, which tells a test for exactly 1 from a test for any
    // non-zero value.
    conn_ = test::make_database(dir_ / "library.db", R"(
      CREATE TABLE watch_directories (id INTEGER PRIMARY KEY, lan_visible INTEGER,
                                      public_access INTEGER, family_safe INTEGER);
      INSERT INTO watch_directories VALUES (1, 1, 0, 1), (2, 1, 1, 0), (3, 0, 0, 2), (4, 2, 1, 1);
    )");
  }
  std::unordered_set<std::int64_t> ids(ClientZone zone, bool locked) {
    // The result wraps an optional set, where no set means no restriction; the calls made through
    // this helper all expect a set.
    auto r = visible_directory_ids(conn_, zone, locked);
    EXPECT_TRUE(r);
    EXPECT_TRUE(r->has_value());
    return r && *r ? **r : std::unordered_set<std::int64_t>{};
  }
  test::TempDir dir_;
  db::Connection conn_;
};

TEST_F(VisibleDirectoriesTest, SwitchesCountOnlyWhenOne) {
  using Set = std::unordered_set<std::int64_t>;
  // The lock asks for family_safe = 1, which leaves rows 1 and 4. Row 4 is hidden from the local
  // network by its lan_visible of 2, yet shown to Public, which looks at public_access alone.
  EXPECT_EQ(ids(ClientZone::Localhost, true), (Set{1, 4}));
  EXPECT_EQ(ids(ClientZone::LocalNetwork, false), (Set{1, 2}));
  EXPECT_EQ(ids(ClientZone::LocalNetwork, true), (Set{1}));
  EXPECT_EQ(ids(ClientZone::Public, false), (Set{2, 4}));
  EXPECT_EQ(ids(ClientZone::Public, true), (Set{4}));
}

TEST(VisibleDirectories, LocalhostUnlockedIsUnrestrictedWithoutTouchingTheDatabase) {
  test::TempDir dir;
  auto conn = test::make_database(dir / "empty.db");
  auto r = visible_directory_ids(conn, ClientZone::Localhost, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());

  // The same database without the table fails for Public, so the success above shows that no query
  // was made.
  auto failed = visible_directory_ids(conn, ClientZone::Public, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Failed to query visible directories: no such table: watch_directories");
}

}  // namespace
}  // namespace varnica::services::access
