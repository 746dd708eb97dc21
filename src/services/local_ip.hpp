// The machine's IPv4 address on the local network, as other devices would reach it. Blocking
// but quick (no datagram is sent); callable from any thread.
#pragma once
#include <optional>
#include <string>

namespace varnica::services {

// The public address whose route is asked for: only its routing matters.
inline constexpr const char* kDefaultLocalIpProbeAddress = "8.8.8.8";

// Connects a UDP socket bound to 0.0.0.0:0 towards `probe_address` port 80 (sending nothing)
// and gives the local IPv4 address the system chose, in dotted form; nothing on any failure.
// No cache: every call probes again.
std::optional<std::string> detect_local_ip(
    const std::string& probe_address = kDefaultLocalIpProbeAddress);

}  // namespace varnica::services
