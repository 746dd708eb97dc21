#include "server/http_start.hpp"

#include "app/runtime.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "http/server.hpp"
#include "routes/route_table.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace varnica::server {

namespace fs = std::filesystem;

bool read_local_network_enabled(const fs::path& folder) {
  std::ifstream in(folder / app::kSettingsFileName, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  const auto value = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  const auto network = value.find("network");
  if (network == value.end() || !network->is_object()) return false;
  const auto enabled = network->find("local_network_enabled");
  return enabled != network->end() && enabled->is_boolean() && enabled->get<bool>();
}

Result<std::unique_ptr<http::HttpServer>> start_app_http_server(
    std::shared_ptr<app::AppState> state) {
  http::ServerConfig config;
  config.address = read_local_network_enabled(state->data_dir()) ? "0.0.0.0" : "127.0.0.1";
  config.port = state->port;
  config.on_ready = [ready = state](std::uint16_t) { ready->server_ready = true; };
  auto router = std::make_shared<const http::Router>(routes::build_router(state));
  return http::start_http_server(state->runtime.io(), state->runtime.blocking(), std::move(router),
                                 std::move(config));
}

}  // namespace varnica::server
