// Where and how long the UPnP gateway client searches and talks. The defaults are the
// standard SSDP address and the fixed time limits; tests point the search at loopback.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace varnica::services::upnp {

struct UpnpOptions {
  // The SSDP search goes to this IPv4 address and port.
  std::string ssdp_address = "239.255.255.250";
  std::uint16_t ssdp_port = 1900;
  // The whole search gives up once this much has passed before a wait...
  std::chrono::milliseconds search_timeout{10000};
  // ...and each wait for one answer datagram lasts at most this.
  std::chrono::milliseconds answer_wait{5000};
  // The limit of each description read and each control request.
  std::chrono::milliseconds request_timeout{10000};
};

}  // namespace varnica::services::upnp
