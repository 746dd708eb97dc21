// Two small lookups shared by pairing, sharing and the image routes: the machine's LAN
// address and the directory database that holds an image id. Both block briefly; call them
// from blocking jobs.
#pragma once
#include "db/library.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace varnica::services {

// The public address a UDP socket is connected to (no packet is sent) to learn the route.
inline constexpr const char* kRouteProbeAddress = "8.8.8.8";

// The IPv4 address of the interface that routes to `probe_address` port 80, in dotted form;
// nothing when there is no such route.
std::optional<std::string> detect_local_ip(const std::string& probe_address = kRouteProbeAddress);

// The first directory database of `library`, in folder-listing order, that has an image with
// `image_id`; databases that cannot be opened or queried are skipped.
std::optional<std::int64_t> find_image_directory(db::Library& library, std::int64_t image_id);

}  // namespace varnica::services
