// Client zones: where a request comes from, by its peer's address, and which watched
// directories a zone may see. The pure functions may be called from any thread;
// visible_directory_ids blocks on the caller's connection.
#pragma once
#include "core/app_error.hpp"
#include "db/sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace varnica::services::access {

enum class ClientZone { Localhost, LocalNetwork, Public };

// "localhost", "local_network" or "public".
std::string_view client_zone_name(ClientZone zone);
// The zone of a name; any text but "localhost" and "local_network" is public.
ClientZone client_zone_from_name(std::string_view name);

// The zone of a peer address text (IPv4 dotted or IPv6, without port). Text that is not
// an address is public.
ClientZone classify_client_zone(std::string_view address);

// True when a credential of this access level may be used from `zone`: a level admits its
// own zone and every nearer one; unknown levels (compared case-sensitively) admit none.
bool access_level_allows_zone(std::string_view access_level, ClientZone zone);

// The directories of one library a request may see. nullopt means unrestricted.
using VisibleDirectories = std::optional<std::unordered_set<std::int64_t>>;

// Reads the visibility switches of `watch_directories` through `main_db` (the library's
// library.db). Localhost with the family lock off is unrestricted without a query.
AppResult<VisibleDirectories> visible_directory_ids(db::Connection& main_db, ClientZone zone,
                                                    bool family_locked);

}  // namespace varnica::services::access
