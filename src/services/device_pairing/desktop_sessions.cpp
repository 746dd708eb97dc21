/*
 * Runs the life of a pairing session: it is created with its own secret and signing key, collects
 * encrypted payloads from servers, reports them to the holder of the secret, and proves itself by
 * signing a challenge. The sessions live in a sharded map, and whatever touches one runs in a
 * callback given to that map. Access rests on the digest of the session secret, compared in
 * constant time. Creating, delivering and verifying first drop the sessions that are too old.
 */
#include "services/device_pairing/desktop_sessions.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "services/device_pairing/pairing_keys.hpp"

namespace varnica::services::device_pairing {
namespace {

constexpr auto kSessionLife = std::chrono::seconds(120);
constexpr std::size_t kMaxDeliveries = 32;
// Names the callback proof and its version; the trusted device's verifier uses the same.
constexpr std::string_view kCallbackProofLabel = "varnica-callback-pf-v1";
// The label is part of the signed bytes, so a changed length stops the build before it can break
// agreement with the verifier.
static_assert(kCallbackProofLabel.size() == 22);

// An absent header, or one with a byte outside tab and printable ASCII, is refused before hashing.
// The digests are compared, not the secrets, because the session keeps no plain secret.
bool header_secret_matches(const std::string* header, const std::string& digest) {
  if (!header) return false;
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return constant_time_eq(pairing_secret_digest(*header), digest);
}

}  // namespace

AppError pairing_session_missing() {
  return AppError::not_found("Pairing session expired or does not exist");
}

// With id "a", fingerprint "b", challenge "c" and expiry 100 the result is the 22-byte label, then
// \0a\0b\0c\0100, 32 bytes in all. The zero bytes keep "ab","c" apart from "a","bc" as long as no
// field contains one. The order and the decimal expiry must match what the verifier builds.
std::string callback_proof_message(std::string_view session_id, std::string_view fingerprint,
                                   std::string_view challenge, std::int64_t expires_at) {
  std::string m(kCallbackProofLabel);
  for (std::string_view part : {session_id, fingerprint, challenge}) {
    m += '\0';
    m += part;
  }
  m += '\0';
  m += std::to_string(expires_at);
  return m;
}

// Age is measured on the steady clock, so changes to the wall clock neither extend nor cut a
// session. One aged exactly 120 s is still kept. Ids are collected first and the sessions taken
// out afterwards, in a separate pass.
void DesktopPairingSessions::purge_expired() {
  const auto now = clock_.steady_now();
  const auto old = sessions_.collect(
      [&](const DesktopPairingSession& s) { return now - s.created_at > kSessionLife; });
  DesktopPairingSession dropped;
  for (const auto& id : old) sessions_.take(id, dropped);
}

AppResult<NewDesktopSession> DesktopPairingSessions::create(const std::string& display_name,
                                                            const std::string& fingerprint) {
  purge_expired();
  NewDesktopSession out;
  auto id = random_uuid_v4();
  if (!id) return AppError::internal("No random bytes available for a pairing session");
  out.session_id = *id;
  out.session_secret = VARNICA_TRY(random_pairing_token());
  auto key = CallbackKey::generate();
  if (!key) return AppError::internal("Failed to encode callback proof key");
  // Shared ownership lets verify go on using the key after it has left the map's callback, even if
  // the session is removed meanwhile.
  auto shared_key = std::make_shared<const CallbackKey>(std::move(*key));
  out.callback_spki_base64 = base64_encode(shared_key->spki_der());
  // This wall-clock expiry is what the desktop is told and what gets signed, while created_at
  // decides the purge. The 120 here must stay equal to kSessionLife.
  out.expires_at = unix_now() + 120;

  DesktopPairingSession session;
  session.display_name = display_name;
  session.public_key_fingerprint = fingerprint;
  session.created_at = clock_.steady_now();
  session.secret_digest = pairing_secret_digest(out.session_secret);
  session.callback_key = std::move(shared_key);
  session.expires_at = out.expires_at;
  // Inserted last, so no other thread can find a half-filled session, and a failure above leaves
  // nothing in the map.
  sessions_.insert(out.session_id, std::move(session));
  return out;
}

AppResult<nlohmann::json> DesktopPairingSessions::status(const std::string& id,
                                                         const std::string* secret_header) const {
  // Stays empty both for an unknown id and for a wrong secret, so the caller gets the same refusal
  // and cannot tell which it was. Reading does not use up deliveries: each call returns the full
  // list.
  std::optional<nlohmann::json> answer;
  sessions_.read(id, [&](const DesktopPairingSession& s) {
    if (!header_secret_matches(secret_header, s.secret_digest)) return;
    nlohmann::json deliveries = nlohmann::json::array();
    for (const auto& d : s.deliveries)
      deliveries.push_back({{"encryptedPayload", d.encrypted_payload}, {"serverId", d.server_id}});
    answer = nlohmann::json{{"deliveries", std::move(deliveries)},
                            {"displayName", s.display_name},
                            {"expiresAt", s.expires_at},
                            {"publicKeyFingerprint", s.public_key_fingerprint},
                            {"status", s.deliveries.empty() ? "waiting" : "authorized"}};
  });
  if (!answer) return pairing_session_missing();
  return std::move(*answer);
}

AppResult<void> DesktopPairingSessions::remove(const std::string& id,
                                               const std::string* secret_header) {
  bool allowed = false;
  if (!sessions_.read(id,
                      [&](const DesktopPairingSession& s) {
                        allowed = header_secret_matches(secret_header, s.secret_digest);
                      }) ||
      !allowed)
    return pairing_session_missing();
  // The check and the removal are separate map operations, so the session may already be gone
  // here; the call still succeeds.
  DesktopPairingSession dropped;
  sessions_.take(id, dropped);
  return {};
}

AppResult<void> DesktopPairingSessions::deliver(const std::string& id, const std::string& secret,
                                                const std::string& server_id,
                                                const std::string& payload) {
  purge_expired();
  // Starts as a refusal, because the callback does not run for an unknown id and returns early on
  // a wrong secret. Only a matching secret with room left clears it.
  std::optional<AppError> refusal = pairing_session_missing();
  sessions_.write(id, [&](DesktopPairingSession& s) {
    if (!constant_time_eq(pairing_secret_digest(secret), s.secret_digest)) return;
    // Tested before the repeat check, so once 32 payloads are stored even a server that has
    // already delivered gets this error.
    if (s.deliveries.size() >= kMaxDeliveries) {
      refusal = AppError::bad_request("Pairing session has reached its server limit");
      return;
    }
    refusal.reset();
    // The first payload of a server stays; a repeat is dropped.
    if (s.delivered_server_ids.insert(server_id).second)
      s.deliveries.push_back({server_id, payload});
  });
  if (refusal) return *refusal;
  return {};
}

AppResult<nlohmann::json> DesktopPairingSessions::verify(const std::string& id,
                                                         const std::string& secret,
                                                         const std::string& fingerprint,
                                                         const std::string& challenge) {
  purge_expired();
  std::shared_ptr<const CallbackKey> key;
  std::string stored_fingerprint;
  std::int64_t expires_at = 0;
  // Copies out what the signature needs, so the slower signing runs outside the map's callback and
  // does not hold up other sessions.
  sessions_.read(id, [&](const DesktopPairingSession& s) {
    const bool secret_ok = constant_time_eq(pairing_secret_digest(secret), s.secret_digest);
    const bool fingerprint_ok = constant_time_eq(s.public_key_fingerprint, fingerprint);
    // Both comparisons have already run, so the time taken does not show which of the two failed.
    if (!(secret_ok && fingerprint_ok)) return;
    key = s.callback_key;
    stored_fingerprint = s.public_key_fingerprint;
    expires_at = s.expires_at;
  });
  if (!key) return pairing_session_missing();
  // Signs the stored fingerprint and expiry, the same values the answer carries, so the desktop
  // can rebuild the message from the answer.
  const std::string signature =
      VARNICA_TRY(key->sign(callback_proof_message(id, stored_fingerprint, challenge, expires_at)));
  return nlohmann::json{{"callbackChallenge", challenge},
                        {"callbackSignature", base64url_encode(signature)},
                        {"expiresAt", expires_at},
                        {"publicKeyFingerprint", stored_fingerprint},
                        {"sessionId", id}};
}

}  // namespace varnica::services::device_pairing
