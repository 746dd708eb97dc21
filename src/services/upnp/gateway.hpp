// A UPnP Internet-gateway client of our own: SSDP search for the gateway, its device and
// service descriptions, and SOAP 1.1 control of its WAN connection service. Every call
// blocks (run it on the blocking pool), opens its own sockets and connections, keeps no state
// between calls and may run on any thread. Failures are Other errors whose message is the
// description the UPnP routes show after their own prefix.
#pragma once
#include "core/result.hpp"
#include "services/http_client.hpp"
#include "services/upnp/options.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace varnica::services::upnp {

struct UpnpGateway {
  std::string address;       // "ip:port" of the description's location ("[ip]:port" for IPv6)
  std::string root_url;      // the location's path
  std::string control_url;   // of the connection service, as a path on `address`
  std::string scpd_url;      // the service description's path on `address`
  std::string service_type;  // the connection service type the gateway lists
  // Each action of the service description with its argument names, in listed order.
  std::map<std::string, std::vector<std::string>> actions;
};

enum class UpnpProtocol { Tcp, Udp };
// "TCP" or "UDP".
const char* protocol_name(UpnpProtocol protocol);

struct UpnpMappingEntry {
  std::string remote_host;
  std::uint16_t external_port = 0;
  UpnpProtocol protocol = UpnpProtocol::Tcp;
  std::uint16_t internal_port = 0;
  std::string internal_client;
  bool enabled = false;
  std::string description;
  std::uint32_t lease_duration = 0;
};

// The accepted connection service types; the first one a description lists is used.
inline constexpr const char* kConnectionServiceTypes[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1"};

class UpnpClient {
 public:
  UpnpClient(const HttpClient& http, UpnpOptions options)
      : http_(http), options_(std::move(options)) {}

  // Sends one SSDP search and takes the first answer whose location (an IP address, no name
  // lookup) leads to a device description with an accepted connection service and to that
  // service's description. Only a location on the very address the answer came from counts,
  // and that address must not be loopback, unspecified or multicast; the description's
  // service URLs must stay on that host and port. No request to the gateway follows a
  // redirect, and no answer body may exceed 64 KiB. "No response within timeout", or
  // "IO error: ..." when the datagram cannot be sent.
  Result<UpnpGateway> find_gateway() const;

  // The gateway's external IPv4 or IPv6 address in its usual text form.
  Result<std::string> query_external_address(const UpnpGateway& gateway) const;

  // Adds a mapping, its arguments as the gateway's action table lists them. Refuses port 0
  // (either side) before sending.
  Result<void> map_port(const UpnpGateway& gateway, UpnpProtocol protocol,
                        std::uint16_t external_port, const std::string& internal_ip,
                        std::uint16_t internal_port, std::uint32_t lease_duration,
                        const std::string& description) const;

  Result<void> unmap_port(const UpnpGateway& gateway, UpnpProtocol protocol,
                          std::uint16_t external_port) const;

  // The mapping at `index` of the gateway's table; the end of the table is an error.
  Result<UpnpMappingEntry> read_mapping_entry(const UpnpGateway& gateway,
                                              std::uint32_t index) const;

  // The SSDP search datagram, exactly as sent.
  static std::string search_datagram();

 private:
  struct Failure;
  struct Answer;
  Result<Answer> call_listed_action(const UpnpGateway& gateway, const std::string& action,
                                    const std::map<std::string, std::string>& values) const;
  Answer control(const UpnpGateway& gateway, const std::string& action,
                 const std::vector<std::pair<std::string, std::string>>& args) const;
  std::optional<UpnpGateway> gateway_from_answer(std::string_view datagram,
                                                 std::string_view sender_ip) const;

  const HttpClient& http_;
  UpnpOptions options_;
};

}  // namespace varnica::services::upnp
