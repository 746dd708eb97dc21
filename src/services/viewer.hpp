// Who asks for a list: the zone of the connection's peer address and the family-mode lock,
// fixed once per request so a lock change during the request does not change its answer.
#pragma once
#include "server/zones.hpp"

#include <string_view>

namespace varnica::services {

struct Viewer {
  server::ClientZone zone = server::ClientZone::Localhost;
  bool family_locked = false;

  // The viewer of a peer address (no header or token counts).
  static Viewer of(std::string_view peer_ip, bool family_locked) {
    return {server::classify_client_zone(peer_ip), family_locked};
  }
  // The directories of the library whose main database `main_db` is that this viewer may see.
  AppResult<server::VisibleDirectories> visible_directories(db::Connection& main_db) const {
    return server::visible_directory_ids(main_db, zone, family_locked);
  }
};

}  // namespace varnica::services
