// The add-on API proxy: any request to /api/addons/{addon_id}/api/{*rest} is replayed against
// the running sidecar of that add-on on 127.0.0.1 with its launch token, and its answer is
// handed back whole. Stateless; every function may be called from any thread, and the proxy
// blocks for as long as the sidecar takes (run it on the blocking pool).
#pragma once
#include "http/router.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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

// A sidecar path from `encoded_rest` (still percent-encoded): each segment decoded, refused
// when it could climb out of the sidecar's API ("." or ".."), hides a separator or a NUL,
// then encoded again. `decoded` (when given) receives the decoded path.
std::optional<std::string> reencoded_sidecar_path(std::string_view encoded_rest,
                                                  std::string* decoded = nullptr);

// The query as received without its `token` pairs: the program's own credential is no
// business of a sidecar.
std::string query_without_token(std::string_view raw_query);

// Whether a header value is tabs and visible ASCII only (space to tilde).
bool visible_ascii(std::string_view value);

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
