// Starting the embedded HTTP server for the application: the bind address from the settings
// file, the router over the state, the listener, and the server-ready flag. Blocking (one
// small file read and the bind); call it from the blocking pool.
#pragma once
#include "core/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>

namespace varnica::http {
class HttpServer;
}
namespace varnica::app {

struct AppState;

// `network`.`local_network_enabled` of `folder`/settings.json read directly from disk, when it
// is a JSON boolean; false for every other case (no file, not JSON, not an object, another
// type, the text "true").
bool read_local_network_enabled(const std::filesystem::path& folder);

// `network`.`allow_settings_local_network` of `folder`/settings.json, read the same way; what
// the access control asks before it opens the host-only settings routes to a LAN client.
bool read_allow_settings_local_network(const std::filesystem::path& folder);

// Binds 0.0.0.0 when the primary library's settings enable the local network, else
// 127.0.0.1, on `state->port` (0 picks a free port), builds the router and starts serving on
// the state's runtime; sets `state->server_ready` once the socket listens. A bind failure is
// logged and returned; nothing is retried.
Result<std::unique_ptr<http::HttpServer>> start_app_http_server(
    std::shared_ptr<AppState> state,
    const std::optional<std::filesystem::path>& frontend_dir = std::nullopt);

}  // namespace varnica::app
