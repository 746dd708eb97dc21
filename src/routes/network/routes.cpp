/*
 * Binds the shared application state to the network handlers and puts each on the router under its
 * method and full path.
 */
#include "routes/network/routes.hpp"

#include "routes/state_handler.hpp"

namespace varnica::routes::network {

void register_network_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  router.get("/api/network", with_state(state, get_network_config));
  router.post("/api/network", with_state(state, update_network_config));
  router.post("/api/network/test-port", with_state(state, test_port));
  router.get("/api/network/qr-data", with_state(state, get_qr_data));
  router.post("/api/network/verify-handshake", with_state(state, verify_handshake));
  router.post("/api/network/upnp/discover", with_state(state, discover_upnp));
  router.get("/api/network/upnp/external-ip", with_state(state, get_upnp_external_ip));
  router.post("/api/network/upnp/open-port", with_state(state, open_upnp_port));
  // The name in braces must stay the same as the one close_upnp_port reads from the path; renaming
  // only one side would leave that handler without its port.
  router.del("/api/network/upnp/close-port/{external_port}", with_state(state, close_upnp_port));
  router.get("/api/network/upnp/mappings", with_state(state, list_upnp_mappings));
}

}  // namespace varnica::routes::network
