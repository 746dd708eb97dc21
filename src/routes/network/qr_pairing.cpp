/*
 * Pairs a device with the server in two steps. The first handler issues a nonce and returns it
 * with the server's local URL as the data for a QR code; the second takes that nonce back and
 * answers with a device token. Both share state.qr_nonces and the state's clock, so a handshake
 * succeeds only with a nonce issued earlier and still fresh.
 */
#include "routes/network/routes.hpp"

#include "app/state.hpp"
#include "services/access/claims.hpp"
#include "services/device_pairing/grants.hpp"
#include "services/events.hpp"
#include "services/local_ip.hpp"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace varnica::routes::network {
using nlohmann::json;

namespace {

constexpr std::string_view kDeviceName = "Android device";

}  // namespace

AppResult<http::Response> get_qr_data(const http::Request&, app::AppState& state) {
  const json settings = read_network_settings(state.data_dir());
  const auto ip = services::detect_local_ip(state.local_ip_probe_address);
  json local;
  // Without a detected address `local` stays a JSON null, and the rest of the data is still sent.
  if (ip) local = fmt::format("http://{}:{}", *ip, advertised_port(settings, state.port));
  // A missing or non-string level counts as no authentication, as does any string other than these
  // two.
  const auto level = settings.find("auth_required_level");
  const bool auth = level != settings.end() && level->is_string() &&
                    (*level == "always" || *level == "local_network");
  // One clock reading serves both the issue time and the printed expiry, so the two cannot drift
  // apart.
  const auto now = state.clock->now();
  const std::string nonce = state.qr_nonces.issue(now);
  return http::json_response(
      {{"auth", auth},
       {"cert_fingerprint", nullptr},
       {"fingerprint", nullptr},
       {"local", local},
       {"name", "Varnica"},
       {"nonce", nonce},
       {"nonce_expires", services::rfc3339_utc(now + services::PairingNonces::kLifetime)},
       {"public", nullptr},
       {"type", "varnica"},
       {"version", 2}});
}

AppResult<http::Response> verify_handshake(const http::Request& request, app::AppState& state) {
  auto fields = http::JsonFields::from(request);
  if (!fields) return fields.error();
  auto nonce = fields->text("nonce");
  if (!nonce) return nonce.error();

  // The nonce is taken before its age is checked, so an expired one reaches the second refusal,
  // not this one.
  const auto issued = state.qr_nonces.take(*nonce);
  if (!issued) {
    return AppError::bad_request(
        "Invalid handshake nonce. It may have already been used or never existed.");
  }
  if (!services::PairingNonces::is_fresh(*issued, state.clock->now())) {
    return AppError::bad_request("Handshake nonce has expired");
  }
  // Boost's generator is not safe to share between threads; one per thread avoids a lock and is
  // seeded only once.
  thread_local boost::uuids::random_generator gen;
  const std::string device_id = boost::uuids::to_string(gen());
  // The device is recorded before its token is made: if recording fails, the handler returns early
  // and no token goes out.
  const auto primary = state.libraries.primary();
  VARNICA_TRY_VOID(
      services::device_pairing::record_legacy_qr_device(*primary, device_id, kDeviceName));
  const std::string token = VARNICA_TRY(
      services::access::create_device_token(device_id, kDeviceName, state.signing_secret));
  return http::json_response({{"serverId", primary->uuid},
                              {"serverName", primary->name},
                              {"success", true},
                              {"token", token},
                              {"verified", true}});
}

}  // namespace varnica::routes::network
