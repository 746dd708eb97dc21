/*
 * Sorts a peer address into one of three zones and turns that zone into access decisions. The
 * address text is parsed to bytes and matched against fixed ranges; whatever matches none ends as
 * Public, the zone with the least access. The zone is then held against a credential's access
 * level, or picks the switches a directory must have on to be listed.
 */
#include "services/access/zones.hpp"

#include <arpa/inet.h>
#include <sqlite3.h>

#include <array>
#include <string>

namespace varnica::services::access {

std::string_view client_zone_name(ClientZone zone) {
  switch (zone) {
    case ClientZone::Localhost:
      return "localhost";
    case ClientZone::LocalNetwork:
      return "local_network";
    case ClientZone::Public:
      // Shares the return below the switch, which also covers a value outside the enum.
      break;
  }
  return "public";
}

ClientZone client_zone_from_name(std::string_view name) {
  if (name == "localhost") return ClientZone::Localhost;
  if (name == "local_network") return ClientZone::LocalNetwork;
  return ClientZone::Public;
}

namespace {

ClientZone classify_v4(const std::uint8_t* b) {
  if (b[0] == 127) return ClientZone::Localhost;
  if (b[0] == 10) return ClientZone::LocalNetwork;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return ClientZone::LocalNetwork;
  if (b[0] == 192 && b[1] == 168) return ClientZone::LocalNetwork;
  if (b[0] == 169 && b[1] == 254) return ClientZone::LocalNetwork;
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return ClientZone::LocalNetwork;
  return ClientZone::Public;
}

ClientZone classify_v6(const std::uint8_t* b) {
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<std::uint8_t, 6> kTailnet = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  if (std::equal(kLoopback.begin(), kLoopback.end(), b)) return ClientZone::Localhost;
  // Compares the leading six bytes only, a /48 prefix; other fd00::/8 addresses end as Public.
  if (std::equal(kTailnet.begin(), kTailnet.end(), b)) return ClientZone::LocalNetwork;
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) return classify_v4(b + 12);
  return ClientZone::Public;
}

}  // namespace

ClientZone classify_client_zone(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(address);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return classify_v4(bytes.data());
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return classify_v6(bytes.data());
  return ClientZone::Public;
}

bool access_level_allows_zone(std::string_view access_level, ClientZone zone) {
  if (access_level == "public") return true;
  if (access_level == "local_network") return zone != ClientZone::Public;
  if (access_level == "localhost") return zone == ClientZone::Localhost;
  return false;
}

AppResult<VisibleDirectories> visible_directory_ids(db::Connection& main_db, ClientZone zone,
                                                    bool family_locked) {
  // This is nullopt, no restriction; an empty set would mean that no directory is visible.
  if (zone == ClientZone::Localhost && !family_locked) return VisibleDirectories{};

  std::string sql = "SELECT id FROM watch_directories";
  std::string conditions;
  auto add = [&](const char* c) {
    conditions += conditions.empty() ? " WHERE " : " AND ";
    conditions += c;
  };
  // Localhost gets here only with the lock on, so at least one condition is added in every case.
  // LocalNetwork with the lock yields " WHERE family_safe = 1 AND lan_visible = 1".
  if (family_locked) add("family_safe = 1");
  if (zone == ClientZone::LocalNetwork) add("lan_visible = 1");
  if (zone == ClientZone::Public) add("public_access = 1");
  sql += conditions;

  auto fail = [](const Error& e) {
    return AppError::internal("Failed to query visible directories: " + e.message);
  };
  auto st = main_db.prepare(sql);
  if (!st) return fail(st.error());
  std::unordered_set<std::int64_t> ids;
  while (true) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // A row whose id is not an integer is left out, and so stays hidden, rather than failing the
    // whole query.
    if (st->column_type(0) != SQLITE_INTEGER) continue;
    ids.insert(st->get_int64(0));
  }
  return VisibleDirectories{std::move(ids)};
}

}  // namespace varnica::services::access
