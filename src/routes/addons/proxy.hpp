// The add-on API proxy: any request to /api/addons/{addon_id}/api/{*rest} is replayed against
// the running sidecar of that add-on on 127.0.0.1 with its launch token, and its answer is
// handed back whole. Stateless; every function may be called from any thread, and the proxy
// blocks for as long as the sidecar takes (run it on the blocking pool).
#pragma once
#include "http/router.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace varnica::services {
class HttpClient;
}
namespace varnica::addons {
class AddonManager;
}

namespace varnica::routes::addons {

// The largest request body the proxy reads (10 MiB).
inline constexpr std::uint64_t kProxyBodyLimit = 10'485'760;

// Relays `request` to the sidecar of `addon_id`; `encoded_rest` is the path after ".../api/"
// as it arrived, still percent-encoded.
AppResult<http::Response> proxy_addon_api(const http::Request& request,
                                          const varnica::addons::AddonManager& manager,
                                          const services::HttpClient& client,
                                          std::string_view addon_id, std::string_view encoded_rest);

// Mounts the proxy under /api/addons with kProxyBodyLimit. It answers the paths of the form
// /{addon_id}/api/{*rest} that no add-on route claims, and 404 for the others.
void register_addon_proxy_routes(http::Router& router,
                                 std::shared_ptr<const varnica::addons::AddonManager> manager,
                                 std::shared_ptr<const services::HttpClient> client);

}  // namespace varnica::routes::addons
