// The window's commands for working against another instance on the network: where the
// /remote proxy forwards, whether an address answers, and the pairing handshake. The network
// commands block for at most 5 s each; call them off the main thread. Never fail for a
// remote-side problem: the answer carries success false and the reason.
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace varnica::server {
class RemoteServerSlot;
}

namespace varnica::shell::commands {

inline constexpr std::chrono::milliseconds kRemoteCallLimit{5000};

// Replaces the proxy's target; a missing `url` clears it. The token is never logged, nor the
// user info of an address.
void set_remote_proxy(server::RemoteServerSlot& slot, std::optional<std::string> url,
                      std::optional<std::string> fallback_url, std::optional<std::string> token);

// {"success": bool, "error"?: text}.
Result<nlohmann::ordered_json> test_remote_server(
    const std::string& url, std::chrono::milliseconds limit = kRemoteCallLimit);
// {"success", "token"?, "error"?, "serverId"?, "serverName"?}.
Result<nlohmann::ordered_json> verify_remote_handshake(
    const std::string& url, const std::string& nonce,
    std::chrono::milliseconds limit = kRemoteCallLimit);

// The window's native networking for addresses the page's own rules keep it from: `args`
// holds `url` (http or https), `method`, `headers` (texts), `body` (text or null) and
// `timeoutMs`. Answers {"status", "body"}; a failure before any answer is an error. Redirects
// are not followed, so a bearer token never travels to an address the page did not name.
Result<nlohmann::ordered_json> native_fetch(const nlohmann::json& args);

// `address` with any user name and password replaced by "***".
std::string masked_address(const std::string& address);

}  // namespace varnica::shell::commands
