#include "server/access_control.hpp"

#include "server/cors.hpp"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <array>

namespace varnica::server {

using services::access::access_level_allows_zone;
using services::access::Claims;
using services::access::classify_client_zone;
using services::access::ClientZone;

namespace {

constexpr std::array<std::string_view, 8> kPublicPrefixes = {
    "/health",   "/docs",       "/assets",          "/thumbnails",
    "/icon.png", "/api/share/", "/api/cast-media/", "/watch/"};

constexpr std::array<std::string_view, 16> kExemptPaths = {"/api/network/verify-handshake",
                                                           "/api/settings/saved-searches",
                                                           "/api/settings/family-mode",
                                                           "/api/settings/video-playback",
                                                           "/api/settings/optical-flow/stop",
                                                           "/api/settings/svp",
                                                           "/api/settings/whisper",
                                                           "/api/settings/cast",
                                                           "/api/settings/transcode",
                                                           "/api/settings/video-info",
                                                           "/api/settings/util",
                                                           "/api/users/login",
                                                           "/api/users/verify",
                                                           "/api/users/media-token",
                                                           "/api/device-pairing/grants",
                                                           "/api/device-pairing/exchange"};

constexpr std::array<std::string_view, 3> kLanOpenableHostOnly = {"/api/settings", "/api/network",
                                                                  "/api/users"};
constexpr std::array<std::string_view, 3> kStrictHostOnly = {
    "/api/direct-files", "/api/device-pairing/desktop-sessions", "/api/device-pairing/devices"};

constexpr std::array<std::string_view, 4> kReadLikePosts = {
    "/api/users/verify", "/api/settings/video-info", "/api/settings/audio-gain",
    "/api/network/verify-handshake"};

constexpr AccessRefusal kWriteRequired{403, "Write access required",
                                       "This credential is read-only."};
constexpr AccessRefusal kHostOnly{
    403, "This endpoint is only accessible from localhost",
    "Settings, network, and user management are restricted to the host machine. Enable 'Allow "
    "settings changes over local network' on the host to manage them from a LAN device."};
constexpr AccessRefusal kAuthRequired{
    401, "Authentication required",
    "Non-localhost requests require a valid JWT token. Pair via QR code to obtain one."};
// Local requests are trusted, so they must really come from the owner's own programs:
// a foreign Host name means DNS rebinding, a foreign Origin on a write a cross-site post.
constexpr AccessRefusal kForeignHost{
    403, "Host not allowed",
    "Requests from this machine must address the server as localhost or by its IP address."};
constexpr AccessRefusal kForeignOrigin{403, "Origin not allowed",
                                       "Pages from other origins may not change data here."};

template <std::size_t N>
bool starts_with_any(std::string_view path, const std::array<std::string_view, N>& prefixes) {
  for (auto p : prefixes)
    if (path.starts_with(p)) return true;
  return false;
}

// The add-on routes that change something run pip or start processes: POST
// /api/addons/{id}/<action>, the model downloads and the settings pages' installs. Reads and the
// add-on API proxy
// (/api/addons/{id}/api/...) keep their zones.
bool is_addon_change(std::string_view method, std::string_view path) {
  if (method != "POST") return false;
  if (path == "/api/settings/models/download" || path == "/api/settings/age-detection/install" ||
      path == "/api/settings/whisper/install" || path == "/api/settings/cast/install") {
    return true;
  }
  constexpr std::string_view kAddons = "/api/addons/";
  if (!path.starts_with(kAddons)) return false;
  const std::string_view rest = path.substr(kAddons.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  const std::string_view action = rest.substr(slash + 1);
  for (std::string_view a :
       {"install", "install/cancel", "update", "uninstall", "repair", "start", "stop"}) {
    if (action == a) return true;
  }
  return false;
}

// The web-video routes under the SVP settings run yt-dlp on a given address and write into
// the data folder: host-only like the settings, though the rest of /api/settings/svp is not.
bool is_svp_web_run(std::string_view path) {
  return path == "/api/settings/svp/web/play" || path == "/api/settings/svp/web/drm-check";
}

bool is_share_create(std::string_view method, std::string_view path) {
  return method == "POST" && path == "/api/share/create";
}

// Creating, syncing and ending a share control it; everything else under /api/share/ is for
// guests holding the link.
bool is_share_control(std::string_view method, std::string_view path) {
  constexpr std::string_view kShare = "/api/share/";
  if (!path.starts_with(kShare)) return false;
  if (is_share_create(method, path)) return true;
  const std::string_view rest = path.substr(kShare.size());
  const auto slash = rest.find('/');
  if (method == "DELETE") return !rest.empty() && slash == std::string_view::npos;
  return method == "POST" && slash != std::string_view::npos && rest.substr(slash) == "/sync" &&
         slash > 0;
}

bool is_exempt_path(std::string_view path) {
  for (auto p : kExemptPaths)
    if (path == p || (path.starts_with(p) && path.size() > p.size() && path[p.size()] == '/'))
      return true;
  return false;
}

bool is_writing_method(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return false;
  if (method == "POST")
    for (auto p : kReadLikePosts)
      if (path == p) return false;
  return true;
}

// The writes among the exempt settings routes (the family lock, transcodes, the sidecars'
// starts and settings, saved searches, playback settings) are free on the LAN; once a port is
// open to the public zone, a stranger must not steer them without a token.
bool is_exempt_settings_write(std::string_view method, std::string_view path) {
  return path.starts_with("/api/settings/") && is_exempt_path(path) &&
         is_writing_method(method, path);
}

// The cast settings' writes (the section, the install) change the host's settings or run pip:
// this machine or a write credential, never an anonymous peer.
bool is_cast_settings_write(std::string_view method, std::string_view path) {
  constexpr std::string_view kCastSettings = "/api/settings/cast";
  return is_writing_method(method, path) &&
         (path == kCastSettings ||
          (path.starts_with(kCastSettings) && path[kCastSettings.size()] == '/'));
}

// Registering, changing, removing, mounting and unmounting libraries open and close folders
// on the host's disks, so they are managed like the settings: from the host machine.
bool is_library_write(std::string_view method, std::string_view path) {
  constexpr std::string_view kLibraries = "/api/libraries";
  const bool under =
      path == kLibraries || (path.starts_with(kLibraries) && path[kLibraries.size()] == '/');
  return under && is_writing_method(method, path);
}

// The token of "Bearer <token>" / "bearer <token>" when the value is clean visible ASCII.
std::optional<std::string_view> bearer_token(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  std::string_view v = *value;
  if (v.size() < 7 || !(v.starts_with("Bearer ") || v.starts_with("bearer "))) return std::nullopt;
  return v.substr(7);
}

// The first query piece "token=..." (not percent-decoded); later pieces never count.
std::optional<std::string_view> query_token(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("token=")) return piece.substr(6);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool is_ip_literal(std::string_view host) {
  std::string text(host);
  std::array<unsigned char, 16> buf{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    text = std::string(host.substr(1, host.size() - 2));
    return inet_pton(AF_INET6, text.c_str(), buf.data()) == 1;
  }
  return inet_pton(AF_INET, text.c_str(), buf.data()) == 1;
}

// localhost, *.localhost or an IP literal, each with an optional numeric port.
bool is_local_host_header(std::string_view host) {
  std::string_view name = host;
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos &&
      (host.front() == '[' || host.find(':') == colon)) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
    name = host.substr(0, colon);
  }
  if (name.empty()) return false;
  if (iequals(name, "localhost")) return true;
  if (name.size() > 10 && iequals(name.substr(name.size() - 10), ".localhost")) return true;
  return is_ip_literal(name);
}

}  // namespace

std::optional<AccessRefusal> local_request_refusal(const AccessFacts& request) {
  if (request.host && !is_local_host_header(*request.host)) return kForeignHost;
  if (request.origin && is_writing_method(request.method, request.path) &&
      !is_allowed_origin(*request.origin) &&
      !(request.host && iequals(*request.origin, "http://" + *request.host)))
    return kForeignOrigin;
  return std::nullopt;
}

std::string AccessRefusal::body() const {
  return nlohmann::json{{"detail", detail}, {"error", error}}.dump();
}

bool is_desktop_pairing_delivery_path(std::string_view path) {
  return path.size() >= 37 && path.starts_with("/api/device-pairing/desktop-sessions/") &&
         (path.ends_with("/deliver") || path.ends_with("/verify"));
}

AccessControl::AccessControl(std::string secret, SettingsOverLanFlag settings_over_lan,
                             IdentityCheck identity, const Clock& clock)
    : secret_(std::move(secret)),
      settings_over_lan_(std::move(settings_over_lan)),
      identity_(std::move(identity)),
      clock_(clock) {}

std::optional<Claims> AccessControl::bearer_claims(const AccessFacts& request,
                                                   ClientZone zone) const {
  auto token = bearer_token(request.authorization);
  if (!token) return std::nullopt;
  auto claims = verify_jwt(*token, secret_, clock_);
  if (!claims || claims->scope) return std::nullopt;
  auto checked = identity_(*claims);
  if (!checked || !access_level_allows_zone(checked->access_level, zone)) return std::nullopt;
  return checked;
}

bool AccessControl::media_token_accepted(const AccessFacts& request, ClientZone zone) const {
  auto token = query_token(request.query);
  if (!token) return false;
  auto claims = verify_jwt(*token, secret_, clock_);
  if (!claims || claims->scope != "media") return false;
  if (request.method != "GET" || !request.path.starts_with("/api/images/")) return false;
  auto checked = identity_(*claims);
  return checked && access_level_allows_zone(checked->access_level, zone);
}

std::optional<AccessRefusal> AccessControl::check(const AccessFacts& request) const {
  const std::string_view path = request.path;
  const std::string_view method = request.method;
  if (method == "OPTIONS") return std::nullopt;
  if (starts_with_any(path, kPublicPrefixes) && !is_share_control(method, path))
    return std::nullopt;
  if (path == "/api") return std::nullopt;

  const ClientZone zone = classify_client_zone(request.peer_ip.value_or("0.0.0.0"));
  if (zone == ClientZone::Localhost) return local_request_refusal(request);

  const auto claims = bearer_claims(request, zone);
  const bool media = media_token_accepted(request, zone);
  const bool authorized = claims.has_value() || media;
  // An install under an exempt prefix (the whisper settings) still runs pip: host only.
  const bool exempt =
      (is_exempt_path(path) && !is_addon_change(method, path) && !is_svp_web_run(path)) ||
      (method == "POST" && is_desktop_pairing_delivery_path(path));
  const bool strict_host_only =
      starts_with_any(path, kStrictHostOnly) || is_addon_change(method, path);
  const bool host_only =
      !exempt && (strict_host_only || starts_with_any(path, kLanOpenableHostOnly) ||
                  is_library_write(method, path));

  // A share is created by whoever may read the image routes: a read-only credential will do.
  if (is_writing_method(method, path) && claims && !claims->can_write &&
      !is_share_create(method, path))
    return kWriteRequired;
  if (host_only) {
    if (strict_host_only) return kHostOnly;
    if (authorized && zone == ClientZone::LocalNetwork && settings_over_lan_()) return std::nullopt;
    return kHostOnly;
  }
  if (is_cast_settings_write(method, path) ||
      (zone == ClientZone::Public && is_exempt_settings_write(method, path)))
    return claims ? std::nullopt : std::optional(kAuthRequired);
  if (authorized || exempt) return std::nullopt;
  return kAuthRequired;
}

AccessFacts access_facts(const http::Request& req) {
  auto header = [&](std::string_view name) -> std::optional<std::string> {
    const std::string* v = req.headers.find(name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  };
  return AccessFacts{req.method_text,
                     req.original_path,
                     req.raw_query,
                     req.peer_ip.empty() ? std::nullopt : std::optional<std::string>(req.peer_ip),
                     header("authorization"),
                     header("host"),
                     header("origin")};
}

http::Response AccessRefusal::response() const {
  http::Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = body();
  return r;
}

http::Layer access_control_layer(std::shared_ptr<const AccessControl> gate) {
  return [gate = std::move(gate)](const http::Request& req, const http::Service& next) {
    auto refusal = gate->check(access_facts(req));
    if (!refusal) return next(req);
    return refusal->response();
  };
}

}  // namespace varnica::server
