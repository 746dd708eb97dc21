// Desktop pairing sessions: in-memory sessions of 120 s through which a desktop without a
// credential receives, from a trusted device, a grant encrypted for it. The store is safe
// from any thread; each operation locks one shard at a time.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/sharded_map.hpp"
#include "services/device_pairing/callback_key.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnica::services::device_pairing {

struct PairingDelivery {
  std::string server_id;
  std::string encrypted_payload;
};

struct DesktopPairingSession {
  std::string display_name;
  std::string public_key_fingerprint;
  std::vector<PairingDelivery> deliveries;
  std::chrono::steady_clock::time_point created_at;
  std::set<std::string> delivered_server_ids;
  std::string secret_digest;  // raw SHA-256 of the session secret
  std::shared_ptr<const CallbackKey> callback_key;
  std::int64_t expires_at = 0;
};

struct NewDesktopSession {
  std::string session_id;
  std::string session_secret;
  std::string callback_spki_base64;
  std::int64_t expires_at = 0;
};

// The message a session's callback key signs: label, session id, fingerprint, challenge and
// expiry, separated by zero bytes.
std::string callback_proof_message(std::string_view session_id, std::string_view fingerprint,
                                   std::string_view challenge, std::int64_t expires_at);

class DesktopPairingSessions {
 public:
  explicit DesktopPairingSessions(const Clock& clock = Clock::system()) : clock_(clock) {}

  // Removes every session older than 120 s.
  void purge_expired();
  // Opens a session for a checked name and fingerprint.
  AppResult<NewDesktopSession> create(const std::string& display_name,
                                      const std::string& fingerprint);
  // The session's status answer; NotFound unless `secret_header` (nullptr: absent) holds
  // its secret.
  AppResult<nlohmann::json> status(const std::string& id, const std::string* secret_header) const;
  AppResult<void> remove(const std::string& id, const std::string* secret_header);
  AppResult<void> deliver(const std::string& id, const std::string& secret,
                          const std::string& server_id, const std::string& payload);
  // The signed callback answer; NotFound unless secret and fingerprint match.
  AppResult<nlohmann::json> verify(const std::string& id, const std::string& secret,
                                   const std::string& fingerprint, const std::string& challenge);

 private:
  const Clock& clock_;
  ShardedMap<DesktopPairingSession> sessions_;
};

// The one refusal text of every session lookup.
AppError pairing_session_missing();

}  // namespace varnica::services::device_pairing
