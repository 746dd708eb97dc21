// The relay of a settings route's JSON request to an add-on's running sidecar: one POST, the
// sidecar's JSON answer back, or an AppError for the route to answer. Keeps no state; any
// number of relays may run at once from any thread. Blocks for as long as the sidecar takes.
#pragma once
#include "core/app_error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace varnica::services {
class HttpClient;
}

namespace varnica::addons {

class AddonManager;

// POSTs `body` to `path` of the running sidecar of `addon_id` with its launch token and
// returns the sidecar's 2xx answer. With `stream_route`, a text `stream_url` of that answer
// is pointed at this program's "/api/settings/{stream_route}/stream/{id}/{file}" route.
// ServiceUnavailable when the add-on is not running or cannot be reached; Internal for an
// answer that is not JSON and for every non-2xx answer (its text `detail`, else "Unknown
// sidecar error").
AppResult<nlohmann::json> relay_to_sidecar(const AddonManager& manager,
                                           const services::HttpClient& client,
                                           std::string_view addon_id, std::string_view path,
                                           const nlohmann::json& body,
                                           std::optional<std::string_view> stream_route = {});

// The stream_url rewrite of relay_to_sidecar, on one successful answer.
nlohmann::json rewrite_stream_url(nlohmann::json answer, std::string_view stream_route);

}  // namespace varnica::addons
