// Pairing grants and paired devices in the primary library's main database: issuing a
// single-use grant for a desktop's keys, exchanging it for a device, and listing and
// revoking devices. Each function takes the library and uses a connection of its main pool
// for the call; any thread.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/access/claims.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace varnica::services::device_pairing {

struct GrantRequest {
  std::string desktop_session_id;
  std::string display_name;
  std::string signing_spki;
  std::string encryption_spki;
  std::string fingerprint;
  std::string requested_scope;
};

struct IssuedGrant {
  std::string grant_id;
  std::string grant_secret;
  std::string challenge;
  std::int64_t expires_at = 0;
};

// Checks the request for `caller` (write access, the one scope, the name, the session id's
// size, the keys), prunes used and expired grants and stores a new one valid 120 s.
AppResult<IssuedGrant> issue_pairing_grant(db::Library& library, const access::Claims& caller,
                                           const GrantRequest& request);

struct ExchangedDevice {
  std::string device_id;
  std::string display_name;
};

// In one write transaction: checks the grant (exists, unused, unexpired, its issuer still
// trusted, the secret, the proof over its challenge), records or renews the device, consumes
// the grant and audits the exchange.
AppResult<ExchangedDevice> exchange_pairing_grant(db::Library& library, const std::string& grant_id,
                                                  const std::string& grant_secret,
                                                  const std::string& signature, std::int64_t now);

// {"devices": [...]}, newest first.
AppResult<nlohmann::json> list_paired_devices(db::Library& library);

// Marks the device revoked, audits it and deletes the unused grants it authorized; NotFound
// "Paired device does not exist or is already revoked".
AppResult<void> revoke_paired_device(db::Library& library, const std::string& device_id);

// Records a device paired through the QR handshake: no public key, a "legacy-qr:" fingerprint.
AppResult<void> record_legacy_qr_device(db::Library& library, const std::string& device_id,
                                        std::string_view display_name);

}  // namespace varnica::services::device_pairing
