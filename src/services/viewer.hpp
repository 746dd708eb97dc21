// Who asks for a list: the zone of the connection's peer address and the family-mode lock,
// fixed once per request so a lock change during the request does not change its answer.
#pragma once
#include "services/access/zones.hpp"

#include <string_view>

namespace varnica::services {

struct Viewer {
  access::ClientZone zone = access::ClientZone::Localhost;
  bool family_locked = false;

  // The viewer of a peer address (no header or token counts).
  static Viewer of(std::string_view peer_ip, bool family_locked) {
    return {access::classify_client_zone(peer_ip), family_locked};
  }
  // The directories of the library whose main database `main_db` is that this viewer may see.
  AppResult<access::VisibleDirectories> visible_directories(db::Connection& main_db) const {
    return access::visible_directory_ids(main_db, zone, family_locked);
  }
};

}  // namespace varnica::services
