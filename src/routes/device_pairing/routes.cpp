#include "routes/device_pairing/routes.hpp"

#include "app/state.hpp"
#include "http/readers.hpp"
#include "server/auth.hpp"
#include "services/device_pairing/grants.hpp"
#include "services/device_pairing/pairing_keys.hpp"

namespace varnica::routes::device_pairing {
namespace {

namespace pairing = services::device_pairing;

AppResult<http::Response> issue_grant(const http::Request& req, app::AppState& state) {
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
  VARNICA_TRY_VOID(
      state.rate_limiter->check_rate_limit("device-pairing:issue:" + caller.username, 30, 120));
  auto conn = VARNICA_TRY(primary->pool->get());
  const auto grant = VARNICA_TRY(pairing::issue_pairing_grant(*conn, caller, request));
  nlohmann::ordered_json answer = {{"serverId", primary->uuid},
                                   {"serverName", primary->name},
                                   {"grantId", grant.grant_id},
                                   {"grantSecret", grant.grant_secret},
                                   {"challenge", grant.challenge},
                                   {"expiresAt", grant.expires_at}};
  http::Response r;
  r.headers.set("content-type", "application/json");
  r.body = answer.dump();
  return r;
}

AppResult<http::Response> exchange_grant(const http::Request& req, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  const std::string grant_id = VARNICA_TRY(body.text("grantId"));
  const std::string grant_secret = VARNICA_TRY(body.text("grantSecret"));
  const std::string signature = VARNICA_TRY(body.text("signature"));
  if (grant_id.size() > 64 || grant_secret.size() > 128 || signature.size() > 256)
    return AppError::bad_request("Pairing exchange field is too large");
  VARNICA_TRY_VOID(
      state.rate_limiter->check_rate_limit("device-pairing:unauthenticated", 1000, 120));
  VARNICA_TRY_VOID(
      state.rate_limiter->check_rate_limit("device-pairing:exchange:" + grant_id, 12, 120));
  const std::int64_t now = pairing::unix_now();
  const auto primary = state.libraries.primary();
  auto conn = VARNICA_TRY(primary->pool->get());
  const auto device =
      VARNICA_TRY(pairing::exchange_pairing_grant(*conn, grant_id, grant_secret, signature, now));
  const std::string token = VARNICA_TRY(
      server::create_device_token(device.device_id, device.display_name, state.signing_secret));
  return http::json_response({{"deviceId", device.device_id},
                              {"serverId", primary->uuid},
                              {"serverName", primary->name},
                              {"success", true},
                              {"token", token}});
}

AppResult<http::Response> list_devices(const http::Request&, app::AppState& state) {
  auto conn = VARNICA_TRY(state.libraries.primary()->pool->get());
  return http::json_response(VARNICA_TRY(pairing::list_paired_devices(*conn)));
}

AppResult<http::Response> revoke_device(const http::Request& req, app::AppState& state) {
  const std::string device_id = VARNICA_TRY(http::path_text(req, "device_id"));
  auto conn = VARNICA_TRY(state.libraries.primary()->pool->get());
  VARNICA_TRY_VOID(pairing::revoke_paired_device(*conn, device_id));
  return http::json_response({{"success", true}});
}

}  // namespace

void register_device_pairing_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  using Fn = AppResult<http::Response> (*)(const http::Request&, app::AppState&);
  auto bind = [&](Fn fn) -> http::Handler {
    return [state, fn](const http::Request& r) { return fn(r, *state); };
  };
  router.post("/api/device-pairing/grants", bind(issue_grant));
  router.post("/api/device-pairing/exchange", bind(exchange_grant));
  router.get("/api/device-pairing/devices", bind(list_devices));
  router.del("/api/device-pairing/devices/{device_id}", bind(revoke_device));
}

}  // namespace varnica::routes::device_pairing
