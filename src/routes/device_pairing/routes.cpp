/*
 * Pairs devices with this server along two paths. In the first, an authenticated caller issues a
 * grant, and a device exchanges its id, secret and signature for a device token. In the second, a
 * desktop opens a session, polls it, and receives an encrypted payload that another party delivers
 * to it, with a separate step to verify the callback. Grants and paired devices belong to the
 * primary library, while sessions live in the state's desktop session store. Handlers share one
 * rate limiter, where calls using the same key draw on the same allowance.
 */
#include "routes/device_pairing/routes.hpp"

#include "app/http_start.hpp"
#include "app/state.hpp"
#include "http/readers.hpp"
#include "server/auth.hpp"
#include "services/access/claims.hpp"
#include "services/device_pairing/desktop_sessions.hpp"
#include "services/device_pairing/grants.hpp"
#include "services/device_pairing/pairing_keys.hpp"
#include "services/local_ip.hpp"

namespace varnica::routes::device_pairing {
namespace {

namespace pairing = services::device_pairing;

AppResult<http::Response> issue_grant(const http::Request& req, app::AppState& state) {
  // Held for the whole handler, so the login check, the grant and the server id and name in the
  // answer all use the same library.
  const auto primary = state.libraries.primary();
  // The caller is known before the body is read.
  const auto caller =
      VARNICA_TRY(server::authenticate_request(state.signing_secret, req.headers, *primary->pool));
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  pairing::GrantRequest request;
  request.desktop_session_id = VARNICA_TRY(body.text("desktopSessionId"));
  request.display_name = VARNICA_TRY(body.text("displayName"));
  request.signing_spki = VARNICA_TRY(body.text("signingPublicKeySpki"));
  request.encryption_spki = VARNICA_TRY(body.text("encryptionPublicKeySpki"));
  request.fingerprint = VARNICA_TRY(body.text("publicKeyFingerprint"));
  request.requested_scope = VARNICA_TRY(body.text("requestedScope"));
  // Counted per username, so all logins of one user share the 30 grants per window. It comes after
  // the field reads, so a malformed body uses up nothing.
  VARNICA_TRY_VOID(
      state.rate_limiter->check_rate_limit("device-pairing:issue:" + caller.username, 30, 120));
  const auto grant = VARNICA_TRY(pairing::issue_pairing_grant(*primary, caller, request));
  // ordered_json keeps the keys in the order written, where nlohmann::json would sort them. The
  // text is dumped here directly, so the content type has to be set by hand.
  nlohmann::ordered_json answer = {
      {"serverId", primary->uuid},    {"serverName", primary->name},
      {"grantId", grant.grant_id},    {"grantSecret", grant.grant_secret},
      {"challenge", grant.challenge}, {"expiresAt", grant.expires_at}};
  http::Response r;
  r.headers.set("content-type", "application/json");
  r.body = answer.dump();
  return r;
}

// Asks for no caller identity: the grant id, its secret and the signature are what
// exchange_pairing_grant gets to decide on. The token is created only once that call has
// succeeded.
AppResult<http::Response> exchange_grant(const http::Request& req, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  const std::string grant_id = VARNICA_TRY(body.text("grantId"));
  const std::string grant_secret = VARNICA_TRY(body.text("grantSecret"));
  const std::string signature = VARNICA_TRY(body.text("signature"));
  // Sizes are in bytes and the limits are inclusive: a grant id of 64 bytes passes, one of 65 is
  // refused. Checking here also bounds the limiter key built from the id below.
  if (grant_id.size() > 64 || grant_secret.size() > 128 || signature.size() > 256)
    return AppError::bad_request("Pairing exchange field is too large");
  // This key is shared with polling, delivery and verification of desktop sessions, so 1000 covers
  // all of them together. It is checked before the narrower limit, and a refusal here leaves the
  // count for the grant untouched.
  VARNICA_TRY_VOID(
      state.rate_limiter->check_rate_limit("device-pairing:unauthenticated", 1000, 120));
  // Allows 12 attempts per window on one grant id, whoever sends them.
  VARNICA_TRY_VOID(
      state.rate_limiter->check_rate_limit("device-pairing:exchange:" + grant_id, 12, 120));
  const std::int64_t now = pairing::unix_now();
  const auto primary = state.libraries.primary();
  const auto device = VARNICA_TRY(
      pairing::exchange_pairing_grant(*primary, grant_id, grant_secret, signature, now));
  const std::string token = VARNICA_TRY(services::access::create_device_token(
      device.device_id, device.display_name, state.signing_secret));
  return http::json_response({{"deviceId", device.device_id},
                              {"serverId", primary->uuid},
                              {"serverName", primary->name},
                              {"success", true},
                              {"token", token}});
}

AppResult<http::Response> list_devices(const http::Request&, app::AppState& state) {
  return http::json_response(VARNICA_TRY(pairing::list_paired_devices(*state.libraries.primary())));
}

// The success answer is sent only if the revocation went through; an error from it is returned
// instead.
AppResult<http::Response> revoke_device(const http::Request& req, app::AppState& state) {
  const std::string device_id = VARNICA_TRY(http::path_text(req, "device_id"));
  VARNICA_TRY_VOID(pairing::revoke_paired_device(*state.libraries.primary(), device_id));
  return http::json_response({{"success", true}});
}

// Shorthand for the session handlers. Where handlers share a key, keep max and window equal at
// each use, including the direct call in exchange_grant.
AppResult<void> limit(app::AppState& state, const std::string& key, std::uint32_t max,
                      std::uint64_t window) {
  return state.rate_limiter->check_rate_limit(key, max, window);
}

// Checks everything the client sent before a session is created, then returns the session's id,
// secret and callback key together with the client's own keys, so the answer holds the whole
// pairing description.
AppResult<http::Response> create_desktop_session(const http::Request& req, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  const std::string display_name = VARNICA_TRY(body.text("displayName"));
  const std::string signing = VARNICA_TRY(body.text("signingPublicKeySpki"));
  const std::string encryption = VARNICA_TRY(body.text("encryptionPublicKeySpki"));
  const std::string fingerprint = VARNICA_TRY(body.text("publicKeyFingerprint"));
  // The key has no caller part, so the 60 creations per window are shared by everyone.
  VARNICA_TRY_VOID(limit(state, "device-pairing:create", 60, 60));
  // From here on the validated name is used, not the one sent, so the session and the answer
  // agree.
  const std::string name = VARNICA_TRY(pairing::validate_device_name(display_name));
  // Must stay before create, so that keys which fail the check leave no session behind.
  VARNICA_TRY_VOID(pairing::validate_pairing_keys(signing, encryption, fingerprint));
  const auto session = VARNICA_TRY(state.desktop_pairing_sessions->create(name, fingerprint));

  const std::string port = std::to_string(state.port);
  nlohmann::json urls = {"http://127.0.0.1:" + port};
  // The network address is offered only while local network access is enabled. If no address is
  // detected, the loopback URL stays the only one.
  if (app::read_local_network_enabled(state.data_dir())) {
    if (auto ip = services::detect_local_ip(state.local_ip_probe_address))
      urls.push_back("http://" + *ip + ":" + port);
  }
  return http::json_response({{"type", "varnica-desktop-pairing"},
                              {"version", 1},
                              {"sessionId", session.session_id},
                              {"sessionSecret", session.session_secret},
                              {"displayName", name},
                              {"signingPublicKeySpki", signing},
                              {"encryptionPublicKeySpki", encryption},
                              {"publicKeyFingerprint", fingerprint},
                              {"callbackPublicKeySpki", session.callback_spki_base64},
                              {"callbackUrls", urls},
                              {"expiresAt", session.expires_at},
                              {"requestedScope", "local_network_write"}});
}

// Made for repeated polling: besides the shared allowance, each session id has its own 180 calls
// per window.
AppResult<http::Response> get_desktop_session(const http::Request& req, app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(req, "session_id"));
  // An id too long gets the same answer as a missing session, and is kept out of the limiter keys.
  if (id.size() > 128) return pairing::pairing_session_missing();
  VARNICA_TRY_VOID(limit(state, "device-pairing:unauthenticated", 1000, 120));
  VARNICA_TRY_VOID(limit(state, "device-pairing:poll:" + id, 180, 120));
  // Expired sessions are dropped first, so the status lookup does not run against stale ones.
  state.desktop_pairing_sessions->purge_expired();
  return http::json_response(VARNICA_TRY(
      state.desktop_pairing_sessions->status(id, req.headers.find("x-varnica-pairing-secret"))));
}

AppResult<http::Response> delete_desktop_session(const http::Request& req, app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(req, "session_id"));
  VARNICA_TRY_VOID(
      state.desktop_pairing_sessions->remove(id, req.headers.find("x-varnica-pairing-secret")));
  return http::json_response({{"success", true}});
}

// The sender proves knowledge of the session by its secret in the body, where polling and removal
// take it from a header. The payload arrives already encrypted and is handed on as text.
AppResult<http::Response> deliver_to_desktop_session(const http::Request& req,
                                                     app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(req, "session_id"));
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  const std::string secret = VARNICA_TRY(body.text("sessionSecret"));
  const std::string server_id = VARNICA_TRY(body.text("serverId"));
  const std::string payload = VARNICA_TRY(body.text("encryptedPayload"));
  VARNICA_TRY_VOID(limit(state, "device-pairing:deliver:" + id, 64, 120));
  // One field over its limit refuses the whole delivery; a payload of exactly 16384 bytes still
  // passes.
  if (id.size() > 128 || secret.size() > 128 || server_id.size() > 128 || payload.size() > 16384)
    return AppError::bad_request("Pairing delivery is too large");
  VARNICA_TRY_VOID(limit(state, "device-pairing:unauthenticated", 1000, 120));
  VARNICA_TRY_VOID(state.desktop_pairing_sessions->deliver(id, secret, server_id, payload));
  return http::json_response({{"success", true}});
}

AppResult<http::Response> verify_desktop_callback(const http::Request& req, app::AppState& state) {
  const std::string id = VARNICA_TRY(http::path_text(req, "session_id"));
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  const std::string secret = VARNICA_TRY(body.text("sessionSecret"));
  const std::string fingerprint = VARNICA_TRY(body.text("publicKeyFingerprint"));
  const std::string challenge = VARNICA_TRY(body.text("callbackChallenge"));
  // The challenge must be 16 to 128 bytes long: 15 is refused, 16 goes on. A wrong size is
  // answered as a missing session, so the reply does not say which field was at fault.
  if (id.size() > 128 || secret.size() > 128 || fingerprint.size() > 128 || challenge.size() < 16 ||
      challenge.size() > 128)
    return pairing::pairing_session_missing();
  VARNICA_TRY_VOID(limit(state, "device-pairing:unauthenticated", 1000, 120));
  // Follows the shared limit, so a call refused there does not use up one of this session's 32
  // checks.
  VARNICA_TRY_VOID(limit(state, "device-pairing:verify:" + id, 32, 120));
  return http::json_response(
      VARNICA_TRY(state.desktop_pairing_sessions->verify(id, secret, fingerprint, challenge)));
}

}  // namespace

void register_device_pairing_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  using Fn = AppResult<http::Response> (*)(const http::Request&, app::AppState&);
  // Adapts a plain handler function to the router. The outer lambda borrows `state` and is used
  // only during registration; the inner one copies the shared pointer, so it stays valid after
  // this function returns.
  auto bind = [&](Fn fn) -> http::Handler {
    return [state, fn](const http::Request& r) { return fn(r, *state); };
  };
  router.post("/api/device-pairing/grants", bind(issue_grant));
  router.post("/api/device-pairing/exchange", bind(exchange_grant));
  router.post("/api/device-pairing/desktop-sessions", bind(create_desktop_session));
  router.get("/api/device-pairing/desktop-sessions/{session_id}", bind(get_desktop_session));
  router.del("/api/device-pairing/desktop-sessions/{session_id}", bind(delete_desktop_session));
  router.post("/api/device-pairing/desktop-sessions/{session_id}/deliver",
              bind(deliver_to_desktop_session));
  router.post("/api/device-pairing/desktop-sessions/{session_id}/verify",
              bind(verify_desktop_callback));
  router.get("/api/device-pairing/devices", bind(list_devices));
  router.del("/api/device-pairing/devices/{device_id}", bind(revoke_device));
}

}  // namespace varnica::routes::device_pairing
