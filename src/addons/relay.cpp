/*
 * Passes a settings request on to a running add-on and turns whatever comes back into JSON or an
 * AppError. relay_to_sidecar looks up the base address, posts the body, parses the reply and only
 * then judges its status. A successful reply goes through rewrite_stream_url when the caller gave
 * a stream route. Nothing is kept between calls.
 */
#include "addons/relay.hpp"

#include "addons/manager.hpp"
#include "services/http_client.hpp"
#include "services/task_queue/addons.hpp"

#include <fmt/format.h>

#include <vector>

namespace varnica::addons {

// Keeps only the last two path segments: with the route "tts", "/stream/ab/x.wav" becomes
// "/api/settings/tts/stream/ab/x.wav". An answer without a text stream_url, or with fewer than
// three segments in it, comes back unchanged.
nlohmann::json rewrite_stream_url(nlohmann::json answer, std::string_view stream_route) {
  if (!answer.is_object()) return answer;
  const auto it = answer.find("stream_url");
  if (it == answer.end() || !it->is_string()) return answer;
  std::string_view url = it->get_ref<const std::string&>();
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const std::size_t end = url.find('/', start);
    segments.push_back(url.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (segments.size() < 3) return answer;
  *it = fmt::format("/api/settings/{}/stream/{}/{}", stream_route, segments[segments.size() - 2],
                    segments.back());
  return answer;
}

AppResult<nlohmann::json> relay_to_sidecar(const AddonManager& manager,
                                           const services::HttpClient& client,
                                           std::string_view addon_id, std::string_view path,
                                           const nlohmann::json& body,
                                           std::optional<std::string_view> stream_route) {
  const auto base = manager.sidecar_base_url(addon_id);
  if (!base) {
    return AppError::service_unavailable(
        fmt::format("Addon '{}' is not running. Install and start it first.", addon_id));
  }
  services::OutgoingRequest request;
  request.method = "POST";
  request.url = services::task_queue::sidecar_url(*base, path);
  request.headers = manager.lookup().json_headers(addon_id);
  // Invalid UTF-8 in the body is replaced, where dump's default handler would throw.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto answer = client.send(request);
  if (!answer) {
    return AppError::service_unavailable(
        fmt::format("Failed to reach addon '{}': {}", addon_id, answer.error().message));
  }
  nlohmann::json value;
  try {
    // Parsing comes before the status check, so an error page that is not JSON is reported as an
    // invalid response whatever its status.
    value = nlohmann::json::parse(answer->body);
  } catch (const nlohmann::json::exception& e) {
    return AppError::internal(
        fmt::format("Invalid response from addon '{}': {}", addon_id, e.what()));
  }
  const int status = answer->head.status;
  if (status >= 200 && status < 300) {
    return stream_route ? rewrite_stream_url(std::move(value), *stream_route) : value;
  }
  // A detail that is a list or an object is not used and ends in the general message below.
  if (value.is_object()) {
    const auto detail = value.find("detail");
    if (detail != value.end() && detail->is_string()) {
      return AppError::internal(detail->get<std::string>());
    }
  }
  return AppError::internal("Unknown sidecar error");
}

}  // namespace varnica::addons
