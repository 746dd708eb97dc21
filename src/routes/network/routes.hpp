// The network routes under /api/network: the network settings, the port test, the pairing
// QR data with its handshake, and the UPnP gateway routes. Handlers are synchronous and run
// on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/readers.hpp"
#include "http/router.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::network {

// The `network` section of the root's settings.json over its seven defaults: each stored
// member (of whatever type) replaces its default, unknown members are kept. Never fails.
nlohmann::json read_network_settings(const std::filesystem::path& root);

// The port a URL for this server names: `local_port` when it is a non-negative integer, else
// the port the server listens on.
std::uint16_t advertised_port(const nlohmann::json& settings, std::uint16_t listening_port);

// An optional unsigned 16-bit member of a JSON body, refused with 422 when out of range.
http::Read<std::optional<std::uint16_t>> optional_u16(const http::JsonFields& fields,
                                                      std::string_view key);

// GET and POST /api/network.
AppResult<http::Response> get_network_config(const http::Request& request, app::AppState& state);
AppResult<http::Response> update_network_config(const http::Request& request, app::AppState& state);
// POST /api/network/test-port: whether a listener can be opened on 0.0.0.0 at the port.
AppResult<http::Response> test_port(const http::Request& request, app::AppState& state);
// GET /api/network/qr-data and POST /api/network/verify-handshake.
AppResult<http::Response> get_qr_data(const http::Request& request, app::AppState& state);
AppResult<http::Response> verify_handshake(const http::Request& request, app::AppState& state);
// The UPnP routes.
AppResult<http::Response> discover_upnp(const http::Request& request, app::AppState& state);
AppResult<http::Response> get_upnp_external_ip(const http::Request& request, app::AppState& state);
AppResult<http::Response> open_upnp_port(const http::Request& request, app::AppState& state);
AppResult<http::Response> close_upnp_port(const http::Request& request, app::AppState& state);
AppResult<http::Response> list_upnp_mappings(const http::Request& request, app::AppState& state);

// Registers every route above on `router` at its full path.
void register_network_routes(http::Router& router, std::shared_ptr<app::AppState> state);

}  // namespace varnica::routes::network
