/*
 * Relays a request to an add-on's local sidecar and returns the answer as one buffered response.
 * The mount handler cuts the add-on id and the still encoded rest out of the path, then the relay
 * checks the path and the caller's zone before it looks up the sidecar. The outgoing request is
 * built anew, with a rewritten path, a filtered query and a short list of headers, so what is not
 * copied on purpose does not reach the sidecar. Failures before and after the connection become
 * application errors.
 */
#include "routes/addons/proxy.hpp"

#include "addons/catalog.hpp"
#include "addons/manager.hpp"
#include "services/access/zones.hpp"
#include "services/http_client.hpp"
#include "services/listing/list_item.hpp"
#include "services/task_queue/addons.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <vector>

namespace varnica::routes::addons {
namespace {

using varnica::addons::AddonManager;

constexpr std::string_view kInvalidPath = "Invalid add-on API path";
constexpr std::string_view kHostOnly = "This endpoint is only accessible from localhost";
// Allow lists: other client headers, such as cookies or authorization, are not forwarded, and
// other sidecar headers are not handed back.
constexpr std::array<std::string_view, 2> kRequestHeaders = {"content-type", "accept"};
constexpr std::array<std::string_view, 2> kAnswerHeaders = {"content-type", "content-disposition"};

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// path rewriting relies on this to keep doubled slashes.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Looser than visible_ascii: bytes above 127 pass, so a file name in UTF-8 survives in
// content-disposition, while CR and LF, which could split the header, do not.
bool free_of_controls(std::string_view value) {
  for (const unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

// What a peer outside this machine may ask of a sidecar: its health, and the Auto Tagger's
// runtime diagnostic.
bool open_to_other_machines(const http::Request& request, std::string_view addon_id,
                            std::string_view decoded_rest) {
  if (request.method == http::Method::Get && decoded_rest == "health") return true;
  return request.method == http::Method::Post && addon_id == varnica::addons::kAutoTagger &&
         decoded_rest == "runtime-diagnostic";
}

// The SVP sidecar's own routes are reached only through the settings routes, which check
// the file and own the graph choice.
bool reserved_sidecar_route(std::string_view addon_id, std::string_view decoded_rest) {
  while (decoded_rest.starts_with('/')) decoded_rest.remove_prefix(1);
  // Leading slashes are already stripped here, so "//svp/play" is matched like "svp/play". The
  // slash in the prefix keeps a name such as "svpx" out.
  return addon_id == "svp" && (decoded_rest == "svp" || decoded_rest.starts_with("svp/"));
}

}  // namespace

// On refusal `decoded` may hold the segments read so far; use it only when a path is returned.
std::optional<std::string> reencoded_sidecar_path(std::string_view encoded_rest,
                                                  std::string* decoded) {
  std::string path;
  bool first = true;
  for (const auto segment : split(encoded_rest, '/')) {
    // Decoding comes after the split and before the checks, so "%2e%2e" is refused as ".." and
    // "a%2Fb" as a hidden separator.
    const std::string plain = http::percent_decode(segment);
    if (plain == "." || plain == ".." || plain.find('/') != std::string::npos ||
        plain.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    // A flag and not a test for an empty `path`: with a leading empty segment, as in "/health",
    // `path` is still empty at the second segment and the slash would be lost.
    if (!first) {
      path += '/';
      if (decoded) *decoded += '/';
    }
    first = false;
    path += services::listing::percent_encode_component(plain);
    if (decoded) *decoded += plain;
  }
  return path;
}

std::string query_without_token(std::string_view raw_query) {
  std::string out;
  for (const auto piece : split(raw_query, '&')) {
    const std::string_view key = piece.substr(0, piece.find('='));
    // The key is decoded for the comparison, so "%74oken=x" is dropped too, while kept pairs stay
    // as written: "a=1&token=x&&b=2" becomes "a=1&b=2".
    if (piece.empty() || http::form_decode(key) == "token") continue;
    if (!out.empty()) out += '&';
    out += piece;
  }
  return out;
}

bool visible_ascii(std::string_view value) {
  // The unsigned type matters: with a signed char, bytes above 127 would be negative.
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

AppResult<http::Response> proxy_addon_api(const http::Request& request, const AddonManager& manager,
                                          const services::HttpClient& client,
                                          std::string_view addon_id,
                                          std::string_view encoded_rest) {
  std::string decoded_rest;
  const auto path = reencoded_sidecar_path(encoded_rest, &decoded_rest);
  if (path && reserved_sidecar_route(addon_id, decoded_rest)) return http::empty_response(404);
  const auto zone =
      services::access::classify_client_zone(request.peer_ip.empty() ? "0.0.0.0" : request.peer_ip);
  // Comes before the sidecar lookup and the path error, so a refused caller gets the same answer
  // whether or not the add-on runs. `decoded_rest` is read only when `path` is set.
  if (zone != services::access::ClientZone::Localhost &&
      (!path || !open_to_other_machines(request, addon_id, decoded_rest))) {
    return AppError::forbidden(std::string(kHostOnly));
  }
  const auto base = manager.sidecar_base_url(addon_id);
  if (!base) {
    return AppError::service_unavailable(
        fmt::format("Addon '{}' is not running or not found", addon_id));
  }
  // Only a local caller gets this far with a refused path; past this line `path` can be
  // dereferenced.
  if (!path) return AppError::bad_request(std::string(kInvalidPath));
  if (request.body_too_large) {
    return AppError::bad_request("Failed to read request body: length limit exceeded");
  }

  services::OutgoingRequest out;
  out.method = request.method_text;
  out.url = services::task_queue::sidecar_url(*base, "/" + *path);
  if (const auto query = query_without_token(request.raw_query); !query.empty()) {
    out.url += "?" + query;
  }
  for (const auto name : kRequestHeaders) {
    const std::string* value = request.headers.find(name);
    if (value && visible_ascii(*value)) out.headers.emplace_back(name, *value);
  }
  // The launch token comes from the manager, not from the client, whose own headers are limited to
  // the two names above.
  if (const auto token = manager.sidecar_token(addon_id)) {
    out.headers.emplace_back(services::task_queue::kSidecarTokenHeader, *token);
  }
  out.body = request.body;

  auto opened = client.open(out);
  if (!opened) {
    return AppError::service_unavailable(
        fmt::format("Failed to reach addon '{}': {}", addon_id, opened.error().message));
  }
  auto& answer = **opened;
  http::Response response;
  const int status = answer.head().status;
  // A status outside 100 to 999 is replaced by 500 before the narrowing cast, so 70000 cannot wrap
  // into another code.
  response.status = static_cast<std::uint16_t>(status >= 100 && status <= 999 ? status : 500);
  for (const auto name : kAnswerHeaders) {
    for (const auto& [field, value] : answer.head().headers) {
      // The first acceptable value wins; one with control characters is passed over and a later
      // field of the same name may still be used.
      if (iequals(field, name) && free_of_controls(value)) {
        response.headers.set(std::string(name), value);
        break;
      }
    }
  }
  while (auto chunk = answer.next_chunk()) response.body += *chunk;
  // Asked once the chunks have ended, so a body that broke off is answered with an error and not
  // passed on as if complete.
  if (const auto failure = answer.failure()) {
    return AppError::internal(
        fmt::format("Failed to read response from addon '{}': {}", addon_id, *failure));
  }
  return response;
}

void register_addon_proxy_routes(http::Router& router, std::shared_ptr<const AddonManager> manager,
                                 std::shared_ptr<const services::HttpClient> client) {
  // A mount rather than a route: the proxy reads bodies up to its own limit and answers an
  // oversized one itself. Inside the mount the path is /{addon_id}/api/{rest}, still encoded.
  router.mount(
      "/api/addons",
      [manager = std::move(manager), client = std::move(client)](const http::Request& request) {
        const std::string_view path = request.path;
        // The search starts after the leading slash. For "/svp/api/health" `id_end` is 4, the five
        // characters from there are "/api/", and the rest is "health"; an empty id or an empty
        // rest gets 404.
        const std::size_t id_end = path.find('/', 1);
        constexpr std::string_view kApi = "/api/";
        if (id_end == std::string_view::npos || id_end == 1 ||
            path.substr(id_end, kApi.size()) != kApi || path.size() == id_end + kApi.size()) {
          return http::empty_response(404);
        }
        // Decoded only after the cut, so an encoded slash stays part of the id and cannot shift
        // where the rest begins.
        const std::string addon_id = http::percent_decode(path.substr(1, id_end - 1));
        auto answer = proxy_addon_api(request, *manager, *client, addon_id,
                                      path.substr(id_end + kApi.size()));
        return answer ? std::move(*answer) : http::app_error_response(answer.error());
      },
      kProxyBodyLimit);
}

}  // namespace varnica::routes::addons
