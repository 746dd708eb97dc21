/*
 * Proxies the sidecar's processing sessions. Opening one with POST parses the body, puts in the
 * Manager's graph snapshot and the checked file path, and encodes it again; other methods and the
 * paths below a session pass their body through untouched. Both handlers end in
 * forward_svp_session_request, which starts the sidecar, checks the method name and drops the
 * `token` query piece before handing over to forward_to_svp.
 */
#include "app/state.hpp"
#include "playback/svp_snapshot.hpp"
#include "playback/watched_path.hpp"
#include "routes/addons/proxy.hpp"
#include "routes/settings/svp.hpp"
#include "routes/settings/svp_forward.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace varnica::routes::settings {
using nlohmann::json;

namespace {

constexpr std::string_view kSessionsPrefix = "/api/settings/svp/sessions/";
constexpr std::string_view kSidecarSessions = "/svp/sessions";

// RFC 9110's token characters, the only ones a method name may hold.
bool method_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Forwards the request's method and query (without a `token` piece: the program's own
// credential is not the sidecar's) with `body` to `path` of the sidecar, started first.
AppResult<http::Response> forward_svp_session_request(app::AppState& state,
                                                      const http::Request& request,
                                                      std::string path, std::string body) {
  VARNICA_TRY_VOID(ensure_svp_running(state));
  const std::string& method = request.method_text;
  // all_of is true for an empty range, so the empty name needs its own test. A name with a blank
  // or a line break is refused before it can reach the request line.
  if (method.empty() || !std::all_of(method.begin(), method.end(), method_character)) {
    return AppError::bad_request(fmt::format("Invalid request method: {}", method));
  }
  SvpForward forward;
  forward.method = method;
  forward.path = std::move(path);
  if (request.has_query) forward.query = addons::query_without_token(request.raw_query);
  forward.body = std::move(body);
  // These views point at string literals, so unlike texts built at run time they need no owner.
  forward.not_running = "SVP addon is not running";
  forward.unreachable = "Failed to reach SVP addon: ";
  forward.unreadable = "Failed to read SVP response: ";
  return forward_to_svp(state, forward);
}

// The snapshot path travels with its revision and SHA-256 as one `graph` member, taken from a
// single snapshot so that the values belong together.
json graph_member(const playback::SvpManagerSnapshot& snapshot) {
  return {{"kind", snapshot.kind},
          {"revision", snapshot.revision},
          {"snapshot_path", snapshot.snapshot_path.string()},
          {"snapshot_sha256", snapshot.snapshot_sha256}};
}

}  // namespace

AppResult<http::Response> open_svp_session(const http::Request& request, app::AppState& state) {
  // The route accepts every method, and only POST opens a session, so the others are forwarded as
  // they came.
  if (request.method != http::Method::Post) {
    return forward_svp_session_request(state, request, std::string(kSidecarSessions), request.body);
  }
  json body;
  try {
    body = json::parse(request.body);
  } catch (const json::exception& e) {
    return AppError::bad_request(fmt::format("Invalid session request: {}", e.what()));
  }
  // Fetched once and kept for the whole request. That it is missing is reported only after the
  // body checks, so a malformed request gets its own error first.
  const auto snapshot = state.svp_manager_snapshot->get();
  if (!body.is_object()) return AppError::bad_request("Session request must be an object");
  // The graph is set below from the snapshot; a client that sends one is refused, not silently
  // overridden.
  if (body.contains("graph")) {
    return AppError::bad_request("SVP graph selection is owned by the desktop Manager bridge");
  }
  const auto file_path = body.find("file_path");
  if (file_path == body.end() || !file_path->is_string()) {
    return AppError::bad_request("file_path is required");
  }
  if (!snapshot) return AppError::service_unavailable("No trusted SVP Manager graph is available");
  // Adding a member to a JSON object leaves iterators to other members valid, so `file_path` can
  // still be used afterwards.
  body["graph"] = graph_member(*snapshot);
  const auto canonical = VARNICA_TRY(playback::validate_watched_path(
      state.libraries, services::Viewer::of(request.peer_ip, state.family_mode_locked.load()),
      file_path->get_ref<const std::string&>()));
  // The sidecar opens the path that was checked, not a link that might change meanwhile.
  *file_path = canonical.string();
  std::string encoded;
  // dump throws on a string that is not valid UTF-8, which a file path can be on some systems.
  try {
    encoded = body.dump();
  } catch (const json::exception& e) {
    return AppError::internal(fmt::format("Failed to encode session request: {}", e.what()));
  }
  return forward_svp_session_request(state, request, std::string(kSidecarSessions),
                                     std::move(encoded));
}

AppResult<http::Response> proxy_svp_session_path(const http::Request& request,
                                                 app::AppState& state) {
  // The rest as it arrived, still encoded: each segment is checked and encoded again, so
  // that no decoded "/" or ".." reaches the sidecar's router.
  std::string_view rest = request.original_path;
  // Cuts by length, relying on the route to have matched the prefix; min keeps a shorter path from
  // running past its end. "/api/settings/svp/sessions/abc/x" leaves "abc/x", which goes on as
  // "/svp/sessions/abc/x".
  rest.remove_prefix(std::min(rest.size(), kSessionsPrefix.size()));
  // Nothing after the prefix is an error here, since the bare sessions address has its own
  // handler.
  const auto path = rest.empty() ? std::nullopt : addons::reencoded_sidecar_path(rest);
  if (!path) return AppError::bad_request("Invalid session path");
  return forward_svp_session_request(state, request, fmt::format("{}/{}", kSidecarSessions, *path),
                                     request.body);
}

}  // namespace varnica::routes::settings
