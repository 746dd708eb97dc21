/*
 * Lets a client look for a UPnP gateway and list, add or remove port mappings on it. Each handler
 * builds its own UpnpClient from the shared state and asks it for the gateway again, so no handler
 * here keeps one for the next request. Discovery and listing treat a missing gateway as an
 * ordinary answer, while the other three turn it into an internal error through find_or_fail.
 * Request input is checked before the search, so a malformed request is refused before discovery
 * starts.
 */
#include "routes/network/routes.hpp"

#include "app/state.hpp"
#include "services/local_ip.hpp"
#include "services/upnp/gateway.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

namespace varnica::routes::network {
using nlohmann::json;
namespace upnp = services::upnp;

namespace {

// A gateway that answers every index would keep a listing going for ever.
constexpr std::uint32_t kMaxMappingEntries = 1024;

upnp::UpnpClient client_of(const app::AppState& state) {
  return upnp::UpnpClient(*state.http_client, state.upnp);
}

// For handlers that cannot go on without a gateway: the client's error is wrapped in an AppError,
// which VARNICA_TRY then returns from the caller.
AppResult<upnp::UpnpGateway> find_or_fail(const upnp::UpnpClient& client) {
  auto gateway = client.find_gateway();
  if (!gateway)
    return AppError::internal("UPnP gateway discovery failed: " + gateway.error().message);
  return std::move(*gateway);
}

}  // namespace

AppResult<http::Response> discover_upnp(const http::Request&, app::AppState& state) {
  auto gateway = client_of(state).find_gateway();
  // Finding nothing is a valid result of a search, so it is reported in the body with both flags
  // false and not as an AppError.
  if (!gateway) {
    return http::json_response({{"error", "No UPnP gateway found: " + gateway.error().message},
                                {"gateway_found", false},
                                {"success", false}});
  }
  return http::json_response({{"gateway",
                               {{"addr", gateway->address},
                                {"control_url", gateway->control_url},
                                {"root_url", gateway->root_url}}},
                              {"gateway_found", true},
                              {"success", true}});
}

AppResult<http::Response> get_upnp_external_ip(const http::Request&, app::AppState& state) {
  const auto client = client_of(state);
  const auto gateway = VARNICA_TRY(find_or_fail(client));
  auto address = client.query_external_address(gateway);
  if (!address) return AppError::internal("Failed to get external IP: " + address.error().message);
  return http::json_response({{"external_ip", *address}, {"success", true}});
}

// Opens a mapping from an external port to this machine. Only external_port is required: a body
// with external_port 8080 and protocol "udp" maps UDP 8080 to local port 8080 with the description
// "Varnica".
AppResult<http::Response> open_upnp_port(const http::Request& request, app::AppState& state) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto external_port = optional_u16(*fields, "external_port");
  // Two layers are checked: the outer result fails on a bad value, the inner optional is empty
  // when the member is absent. Past both checks `**external_port` is valid.
  if (!external_port) return external_port.error();
  if (!*external_port) return http::json_shape_refusal("missing field `external_port`");
  auto internal_port = optional_u16(*fields, "internal_port");
  if (!internal_port) return internal_port.error();
  auto protocol_text = fields->optional_text("protocol");
  if (!protocol_text) return protocol_text.error();
  auto description_text = fields->optional_text("description");
  if (!description_text) return description_text.error();

  std::string protocol_name = protocol_text->value_or("TCP");
  // Upper-casing makes the protocol case-insensitive; the reply and the refusal below therefore
  // show the upper-case form. The cast to unsigned char is needed because std::toupper is
  // undefined for negative values other than EOF.
  for (char& c : protocol_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upnp::UpnpProtocol protocol;
  if (protocol_name == "TCP") {
    protocol = upnp::UpnpProtocol::Tcp;
  } else if (protocol_name == "UDP") {
    protocol = upnp::UpnpProtocol::Udp;
  } else {
    return AppError::bad_request(
        fmt::format("Invalid protocol '{}'. Must be TCP or UDP", protocol_name));
  }
  const std::uint16_t internal = internal_port->value_or(**external_port);
  const std::string description = description_text->value_or("Varnica");

  const auto local_ip = services::detect_local_ip(state.local_ip_probe_address);
  if (!local_ip) return AppError::internal("Could not determine local IP address");
  boost::system::error_code ec;
  // The mapping target has to be an IPv4 address. Passing `ec` makes a bad string come back as an
  // error code instead of an exception.
  const auto address = boost::asio::ip::make_address_v4(*local_ip, ec);
  if (ec) return AppError::internal("Invalid local address: " + ec.message());

  const auto client = client_of(state);
  const auto gateway = VARNICA_TRY(find_or_fail(client));
  auto mapped = client.map_port(gateway, protocol, **external_port, address.to_string(), internal,
                                0, description);
  if (!mapped)
    return AppError::internal("Failed to add UPnP port mapping: " + mapped.error().message);
  return http::json_response({{"description", description},
                              {"external_port", **external_port},
                              {"internal_port", internal},
                              {"protocol", protocol_name},
                              {"success", true}});
}

AppResult<http::Response> close_upnp_port(const http::Request& request, app::AppState& state) {
  auto port = http::path_i64(request, "external_port");
  if (!port) return port.error();
  // The range is checked on the 64-bit value, before the narrowing cast. Without this, 70000 would
  // wrap to 4464 and the request would act on a different port.
  if (*port < 0 || *port > 65535) {
    return http::text_response(400,
                               fmt::format("Invalid URL: Cannot parse `{}` to a `u16`", *port));
  }
  const auto external_port = static_cast<std::uint16_t>(*port);
  const auto client = client_of(state);
  const auto gateway = VARNICA_TRY(find_or_fail(client));
  auto removed = client.unmap_port(gateway, upnp::UpnpProtocol::Tcp, external_port);
  if (!removed) {
    return AppError::internal("Failed to remove UPnP port mapping: " + removed.error().message);
  }
  return http::json_response({{"external_port", external_port}, {"success", true}});
}

// Having no gateway gives an empty list with a note and success true, so a client can show the
// mappings without handling an error.
AppResult<http::Response> list_upnp_mappings(const http::Request&, app::AppState& state) {
  const auto client = client_of(state);
  auto gateway = client.find_gateway();
  if (!gateway) {
    return http::json_response(
        {{"mappings", json::array()}, {"note", "No UPnP gateway found"}, {"success", true}});
  }
  json mappings = json::array();
  // Entries are read by index from 0 until one cannot be read, with 1023 as the last index tried.
  // Those gathered before the stop are still returned.
  for (std::uint32_t index = 0; index < kMaxMappingEntries; ++index) {
    auto entry = client.read_mapping_entry(*gateway, index);
    if (!entry) break;
    mappings.push_back({{"description", entry->description},
                        {"enabled", entry->enabled},
                        {"external_port", entry->external_port},
                        {"internal_client", entry->internal_client},
                        {"internal_port", entry->internal_port},
                        {"lease_duration", entry->lease_duration},
                        {"protocol", upnp::protocol_name(entry->protocol)},
                        {"remote_host", entry->remote_host}});
  }
  return http::json_response({{"mappings", mappings}, {"success", true}});
}

}  // namespace varnica::routes::network
