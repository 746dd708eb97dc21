/*
 * Picks the bind address from the stored network flag, builds the router over the shared state and
 * starts the server on that state's runtime. The address is settled once per call, so a changed
 * flag matters only at the next start.
 */
#include "app/http_start.hpp"

#include "app/settings.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"
#include "http/server.hpp"
#include "routes/app_router.hpp"

namespace varnica::app {

namespace fs = std::filesystem;

bool read_local_network_enabled(const fs::path& folder) {
  return stored_network_flag(folder, "local_network_enabled");
}

bool read_allow_settings_local_network(const fs::path& folder) {
  return stored_network_flag(folder, "allow_settings_local_network");
}

Result<std::unique_ptr<http::HttpServer>> start_app_http_server(
    std::shared_ptr<AppState> state, const std::optional<fs::path>& frontend_dir) {
  http::ServerConfig config;
  // Stored in the state so that it agrees with the address bound below.
  state->serves_local_network = read_local_network_enabled(state->data_dir());
  config.address = state->serves_local_network ? "0.0.0.0" : "127.0.0.1";
  config.port = state->port;
  // The callback holds its own reference, keeping the state alive for as long as the callback
  // exists.
  config.on_ready = [ready = state](std::uint16_t) { ready->server_ready = true; };
  config.connection_loops = state->runtime.connection_loops();
  auto router = std::make_shared<const http::Router>(routes::build_app_router(state, frontend_dir));
  return http::start_http_server(state->runtime.io(), state->runtime.blocking(), std::move(router),
                                 std::move(config));
}

}  // namespace varnica::app
