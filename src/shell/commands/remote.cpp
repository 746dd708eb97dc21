/*
 * Carries out the window's commands for a remote instance: setting the proxy's target, two JSON
 * requests and a plain fetch. The two requests share one blocking helper and turn a transport
 * failure or a refusing status into an answer with success false, while the fetch returns its
 * failures as errors. No state is kept here; the proxy's target lives in the slot the caller
 * passes in.
 */
#include "shell/commands/remote.hpp"

#include "core/log.hpp"
#include "server/remote_target.hpp"
#include "services/http_client.hpp"
#include "shell/commands/http_requests.hpp"
#include "shell/ipc.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace varnica::shell::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kRemoteCommandsLogTarget = "varnica_lib::commands";

std::string debug_form(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + json(masked_address(*value)).dump() + ")";
}

Result<services::BufferedResponse> send(const services::OutgoingRequest& request) {
  const services::HttpClient client;
  return client.send(request);
}

// 16u << 20 is 16,777,216 bytes; the answer is gathered in memory, so its size has to be bounded.
constexpr std::size_t kNativeFetchBodyLimit = 16u << 20;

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
  // Logs before the addresses are moved into the slot below; afterwards they would be empty or
  // unspecified. The token is left out of the line.
  log_info(kRemoteCommandsLogTarget,
           fmt::format("[Proxy] Setting remote proxy to: {} (fallback: {})", debug_form(url),
                       debug_form(fallback_url)));
  // Without a main address the fallback and the token are dropped too.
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
  if (!answer) return shell::failed_answer(answer.error().message);
  const int status = answer->head.status;
  // Tested before the general range so that a missing login gets its own wording; the body plays
  // no part in the verdict.
  if (status == 401) return shell::failed_answer("Authentication required");
  if (status < 200 || status > 299)
    return shell::failed_answer("Server returned " + services::status_with_reason(status));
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
  if (!answer) return shell::failed_answer(answer.error().message);
  // Parsed before the status is looked at, because a refusal may explain itself in the body. An
  // answer that is not JSON therefore gives the decoding error even with status 500.
  const json body = json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded())
    return shell::failed_answer("error decoding response body: not a JSON document");
  const auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const int status = answer->head.status;
  if (status < 200 || status > 299) {
    const std::string fallback = "HTTP error: " + services::status_with_reason(status);
    // The first key present decides, even when its value is no text: {"detail": 5, "error": "x"}
    // gives the fallback with the status, not "x".
    for (const char* key : {"detail", "error"}) {
      if (body.is_object() && body.contains(key))
        return shell::failed_answer(text_of(key).value_or(fallback));
    }
    return shell::failed_answer(fallback);
  }
  const auto token = text_of("token");
  // A token alone counts as success, but a boolean "success" overrides it: {"success": false,
  // "token": "t"} answers false and still passes the token on.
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

Result<ordered_json> native_fetch(const json& args) {
  const services::OutgoingRequest request = VARNICA_TRY(page_request(args));
  const services::HttpClient client(services::HttpClient::Options{.max_redirects = 0});
  auto response = VARNICA_TRY(client.open(request));
  std::string body;
  while (auto chunk = response->next_chunk()) {
    // Checked before appending, so the text never grows past the limit; an answer of exactly 16
    // MiB still passes.
    if (body.size() + chunk->size() > kNativeFetchBodyLimit)
      return Error::other("fetch: the answer is larger than 16 MiB");
    body += *chunk;
  }
  return shell::json_result(
      ordered_json{{"status", response->head().status}, {"body", std::move(body)}});
}

}  // namespace varnica::shell::commands
