/*
 * Chooses the address, port and connection loops for the app's HTTP server, builds its router, and
 * starts it on the runtime's I/O and blocking executors.
 */
#include "server/http_start.hpp"

#include "app/runtime.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "http/server.hpp"
#include "routes/app_router.hpp"


namespace varnica::server {

namespace fs = std::filesystem;

bool read_local_network_enabled(const fs::path& folder) {
  return app::stored_network_flag(folder, "local_network_enabled");
}

Result<std::unique_ptr<http::HttpServer>> start_app_http_server(
    std::shared_ptr<app::AppState> state, const std::optional<fs::path>& frontend_dir) {
  http::ServerConfig config;
  // With the flag off the server listens on loopback, so other machines cannot connect; with it
  // on, on every IPv4 interface.
  config.address = read_local_network_enabled(state->data_dir()) ? "0.0.0.0" : "127.0.0.1";
  config.port = state->port;
  // The lambda holds its own reference to the state.
  config.on_ready = [ready = state](std::uint16_t) { ready->server_ready = true; };
  config.connection_loops = state->runtime.connection_loops();
  auto router = std::make_shared<const http::Router>(routes::build_app_router(state, frontend_dir));
  return http::start_http_server(state->runtime.io(), state->runtime.blocking(), std::move(router),
                                 std::move(config));
}

}  // namespace varnica::server
