#include "shell/commands/remote.hpp"

#include "core/log.hpp"
#include "server/remote_target.hpp"
#include "services/http_client.hpp"
#include "shell/ipc.hpp"

#include <fmt/format.h>

namespace varnica::shell::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kLogTarget = "varnica_lib::commands";

std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + json(masked_address(*value)).dump() + ")";
}

Result<ordered_json> failed(std::string error) {
  return shell::json_result(ordered_json{{"success", false}, {"error", std::move(error)}});
}

Result<services::BufferedResponse> send(const services::OutgoingRequest& request) {
  const services::HttpClient client;
  return client.send(request);
}

}  // namespace

std::string masked_address(const std::string& address) {
  const auto scheme = address.find("://");
  if (scheme == std::string::npos) return address;
  const auto host_start = scheme + 3;
  const auto host_end = address.find_first_of("/?#", host_start);
  const auto authority = address.substr(
      host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  const auto at = authority.rfind('@');
  if (at == std::string::npos) return address;
  return address.substr(0, host_start) + "***" + address.substr(host_start + at);
}

void set_remote_proxy(server::RemoteServerSlot& slot, std::optional<std::string> url,
                      std::optional<std::string> fallback_url, std::optional<std::string> token) {
  log_info(kLogTarget, fmt::format("[Proxy] Setting remote proxy to: {} (fallback: {})",
                                   debug_form(url), debug_form(fallback_url)));
  if (!url) {
    slot.set(std::nullopt);
    return;
  }
  slot.set(server::RemoteServerTarget{std::move(*url), std::move(fallback_url), std::move(token)});
}

Result<ordered_json> test_remote_server(const std::string& url, std::chrono::milliseconds limit) {
  services::OutgoingRequest request;
  request.url = url + "/api";
  request.timeout = limit;
  auto answer = send(request);
  if (!answer) return failed(answer.error().message);
  const int status = answer->head.status;
  if (status == 401) return failed("Authentication required");
  if (status < 200 || status > 299)
    return failed("Server returned " + services::status_with_reason(status));
  return shell::json_result(ordered_json{{"success", true}});
}

Result<ordered_json> verify_remote_handshake(const std::string& url, const std::string& nonce,
                                             std::chrono::milliseconds limit) {
  services::OutgoingRequest request;
  request.method = "POST";
  request.url = url + "/api/network/verify-handshake";
  request.headers = {{"content-type", "application/json"}};
  request.body = json{{"nonce", nonce}}.dump();
  request.timeout = limit;
  auto answer = send(request);
  if (!answer) return failed(answer.error().message);
  const json body = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return failed("error decoding response body: not a JSON document");
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const int status = answer->head.status;
  if (status < 200 || status > 299) {
    const std::string fallback = "HTTP error: " + services::status_with_reason(status);
    for (const char* key : {"detail", "error"}) {
      if (body.is_object() && body.contains(key)) return failed(text_of(key).value_or(fallback));
    }
    return failed(fallback);
  }
  const auto token = text_of("token");
  bool success = token.has_value();
  if (body.is_object()) {
    const auto it = body.find("success");
    if (it != body.end() && it->is_boolean()) success = it->get<bool>();
  }
  ordered_json out = {{"success", success}};
  if (token) out["token"] = *token;
  if (auto id = text_of("serverId")) out["serverId"] = *id;
  if (auto name = text_of("serverName")) out["serverName"] = *name;
  return shell::json_result(std::move(out));
}

}  // namespace varnica::shell::commands
