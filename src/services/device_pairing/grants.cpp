/*
 * Keeps pairing grants and paired devices in three tables: grants, devices and an audit trail.
 * Issuing validates the desktop's keys, hands the plain secret and a challenge to the caller, and
 * stores the challenge with only a digest of the secret. The exchange reads that row back, checks
 * it together with the issuer's present standing, and turns it into a device inside one write
 * transaction. Revoking a device feeds back into this path, because a grant is worth no more than
 * the user or device that authorized it.
 */
#include "services/device_pairing/grants.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "services/device_pairing/pairing_keys.hpp"

namespace varnica::services::device_pairing {
namespace {

// Added to the issuing time: a grant issued at 1000 gets expires_at 1120, and the exchange accepts
// it up to 1119.
constexpr std::int64_t kGrantSeconds = 120;
// Used for an unknown grant id and for a wrong secret alike, so the two answers read the same.
constexpr std::string_view kGrantMissing = "Pairing grant does not exist";

AppResult<std::string> new_uuid() {
  auto id = random_uuid_v4();
  if (!id) return AppError::internal("No random bytes available for an identifier");
  return *id;
}

// Rolls back unless committed.
class WriteTransaction {
 public:
  // Does not start the transaction; begin() must succeed before the destructor has anything to
  // roll back.
  explicit WriteTransaction(db::Connection& conn) : conn_(conn) {}
  ~WriteTransaction() {
    // Early returns through VARNICA_TRY_VOID and VARNICA_TRY rely on this. A destructor cannot
    // report a failure, so the result is dropped.
    if (open_) (void)conn_.exec("ROLLBACK");
  }
  Result<void> begin() {
    // IMMEDIATE takes SQLite's write lock before the first read, so two exchanges of one grant
    // cannot both see it unused.
    VARNICA_TRY_VOID(conn_.exec("BEGIN IMMEDIATE"));
    open_ = true;
    return ok();
  }
  Result<void> commit() {
    // When COMMIT fails, open_ stays true and the destructor still rolls back.
    VARNICA_TRY_VOID(conn_.exec("COMMIT"));
    open_ = false;
    return ok();
  }

 private:
  // Borrowed: the connection must outlive this object, so declare the pooled handle first.
  db::Connection& conn_;
  bool open_ = false;
};

}  // namespace

AppResult<IssuedGrant> issue_pairing_grant(db::Library& library, const access::Claims& caller,
                                           const GrantRequest& request) {
  auto pooled = VARNICA_TRY(library.pool->get());
  db::Connection& conn = *pooled;
  if (!caller.can_write) return AppError::forbidden("Pairing another device requires write access");
  if (request.requested_scope != "local_network_write")
    return AppError::bad_request("Unsupported desktop pairing scope");
  // The trimmed name is what gets stored, not the text of the request.
  const std::string name = VARNICA_TRY(validate_device_name(request.display_name));
  if (request.desktop_session_id.size() > 128)
    return AppError::bad_request("Desktop pairing session ID is too large");
  // Only the signing key and the fingerprint are stored below, so this is where the encryption key
  // is tied to the grant.
  VARNICA_TRY_VOID(
      validate_pairing_keys(request.signing_spki, request.encryption_spki, request.fingerprint));

  IssuedGrant grant;
  grant.grant_id = VARNICA_TRY(new_uuid());
  grant.grant_secret = VARNICA_TRY(random_pairing_token());
  grant.challenge = VARNICA_TRY(random_pairing_token());
  const std::int64_t now = unix_now();
  grant.expires_at = now + kGrantSeconds;

  // Strictly less: a row whose expires_at equals now survives this pruning, though the exchange
  // already refuses it.
  VARNICA_TRY(conn.execute(
      "DELETE FROM device_pairing_grants WHERE expires_at < ?1 OR consumed_at IS NOT NULL", now));
  // A device caller leaves the user id null, and this choice decides which table the exchange asks
  // about the issuer.
  const std::optional<std::int64_t> user_id =
      caller.device_id ? std::nullopt : std::optional<std::int64_t>(caller.user_id);
  // The raw digest is arbitrary bytes, so it is stored as base64url text; the exchange must encode
  // its own digest the same way to match.
  VARNICA_TRY(conn.execute(
      "INSERT INTO device_pairing_grants (grant_id, grant_secret_hash, desktop_session_id, "
      "display_name, public_key_spki, public_key_fingerprint, challenge, authorized_by, "
      "authorized_by_user_id, authorized_by_device_id, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, "
      "?6, ?7, ?8, ?9, ?10, ?11)",
      grant.grant_id, base64url_encode(pairing_secret_digest(grant.grant_secret)),
      request.desktop_session_id, name, request.signing_spki, request.fingerprint, grant.challenge,
      caller.username, user_id, caller.device_id, grant.expires_at));
  VARNICA_TRY(conn.execute(
      "INSERT INTO device_pairing_audit (event_type, public_key_fingerprint, detail) VALUES "
      "('grant_issued', ?1, ?2)",
      request.fingerprint,
      "authorized by " + caller.username + " for session " + request.desktop_session_id));
  return grant;
}

AppResult<ExchangedDevice> exchange_pairing_grant(db::Library& library, const std::string& grant_id,
                                                  const std::string& grant_secret,
                                                  const std::string& signature, std::int64_t now) {
  auto pooled = VARNICA_TRY(library.pool->get());
  db::Connection& conn = *pooled;
  WriteTransaction tx(conn);
  VARNICA_TRY_VOID(tx.begin());
  auto st = VARNICA_TRY(conn.prepare(
      "SELECT grant_secret_hash, display_name, public_key_spki, public_key_fingerprint, "
      "challenge, expires_at, consumed_at, authorized_by_user_id, authorized_by_device_id FROM "
      "device_pairing_grants WHERE grant_id = ?1"));
  st.bind(1, grant_id);
  if (!VARNICA_TRY(st.step())) return AppError::not_found(std::string(kGrantMissing));
  const std::string secret_hash = st.get_text(0);
  const std::string display_name = st.get_text(1);
  const std::string spki = st.get_text(2);
  const std::string fingerprint = st.get_text(3);
  const std::string challenge = st.get_text(4);
  const std::int64_t expires_at = st.get_int64(5);
  const bool consumed = !st.is_null(6);
  const auto by_user = st.get_opt_int64(7);
  const auto by_device = st.get_opt_text(8);
  // The row was copied into locals above, so the cursor can be closed before this connection
  // writes.
  st.reset();

  if (consumed) return AppError::bad_request("Pairing grant has already been used");
  if (expires_at <= now) return AppError::bad_request("Pairing grant has expired");
  // Stays empty when the grant names no issuer or the issuer's row is gone; both are refused like
  // a 0.
  std::optional<std::int64_t> trusted;
  // The issuer is looked up again now, so a device revoked or a user deactivated since the grant
  // was issued cannot complete a pairing.
  if (by_device) {
    trusted = VARNICA_TRY(conn.query_value<std::int64_t>(
        "SELECT revoked_at IS NULL FROM paired_devices WHERE device_id = ?1", *by_device));
  } else if (by_user) {
    trusted = VARNICA_TRY(conn.query_value<std::int64_t>(
        "SELECT is_active AND can_write FROM users WHERE id = ?1", *by_user));
  }
  if (!trusted || *trusted == 0) return AppError::unauthorized("Pairing authorization was revoked");
  // A wrong secret returns before any write, so the grant remains usable for the right one.
  if (!constant_time_eq(base64url_encode(pairing_secret_digest(grant_secret)), secret_hash))
    return AppError::not_found(std::string(kGrantMissing));
  // The signature is checked against the key stored at issue, never one supplied with the
  // exchange.
  VARNICA_TRY_VOID(verify_pairing_proof(spki, challenge, signature));

  const std::string new_id = VARNICA_TRY(new_uuid());
  // Pairing the same keys again reuses the row: it gets the new device_id, loses any revocation
  // and keeps its created_at. Grants authorized under the old id then find no device and are
  // refused.
  VARNICA_TRY(conn.execute(
      "INSERT INTO paired_devices (device_id, display_name, public_key_spki, "
      "public_key_fingerprint, last_seen_at) VALUES (?1, ?2, ?3, ?4, datetime('now')) ON "
      "CONFLICT(public_key_fingerprint) DO UPDATE SET device_id = excluded.device_id, "
      "display_name = excluded.display_name, public_key_spki = excluded.public_key_spki, "
      "last_seen_at = datetime('now'), revoked_at = NULL",
      new_id, display_name, spki, fingerprint));
  const auto device_id = VARNICA_TRY(conn.query_value<std::string>(
      "SELECT device_id FROM paired_devices WHERE public_key_fingerprint = ?1", fingerprint));
  if (!device_id) return AppError::internal("Database error: paired device row vanished");
  VARNICA_TRY(conn.execute(
      "UPDATE device_pairing_grants SET consumed_at = datetime('now') WHERE grant_id = ?1 AND "
      "consumed_at IS NULL",
      grant_id));
  VARNICA_TRY(conn.execute(
      "INSERT INTO device_pairing_audit (event_type, device_id, public_key_fingerprint, detail) "
      "VALUES ('grant_exchanged', ?1, ?2, 'desktop credential issued')",
      *device_id, fingerprint));
  // Until this succeeds, any return undoes the device row, the consumed mark and the audit entry
  // together.
  VARNICA_TRY_VOID(tx.commit());
  return ExchangedDevice{*device_id, display_name};
}

AppResult<nlohmann::json> list_paired_devices(db::Library& library) {
  auto pooled = VARNICA_TRY(library.pool->get());
  db::Connection& conn = *pooled;
  auto st = VARNICA_TRY(conn.prepare(
      "SELECT device_id, display_name, public_key_fingerprint, created_at, last_seen_at, "
      "revoked_at FROM paired_devices ORDER BY created_at DESC"));
  nlohmann::json devices = nlohmann::json::array();
  // Captures the statement by reference, so it reads whichever row the loop has reached.
  const auto opt = [&](int c) {
    return st.is_null(c) ? nlohmann::json(nullptr) : nlohmann::json(st.get_text(c));
  };
  while (VARNICA_TRY(st.step())) {
    devices.push_back({{"deviceId", st.get_text(0)},
                       {"displayName", st.get_text(1)},
                       {"publicKeyFingerprint", st.get_text(2)},
                       {"createdAt", st.get_text(3)},
                       {"lastSeenAt", opt(4)},
                       {"revokedAt", opt(5)}});
  }
  return nlohmann::json{{"devices", std::move(devices)}};
}

AppResult<void> revoke_paired_device(db::Library& library, const std::string& device_id) {
  auto pooled = VARNICA_TRY(library.pool->get());
  db::Connection& conn = *pooled;
  // The revoked_at filter keeps the first revocation time and makes a repeated call change 0 rows,
  // which is reported as not found.
  const int changed = VARNICA_TRY(conn.execute(
      "UPDATE paired_devices SET revoked_at = datetime('now') WHERE device_id = ?1 AND "
      "revoked_at IS NULL",
      device_id));
  if (changed == 0)
    return AppError::not_found("Paired device does not exist or is already revoked");
  VARNICA_TRY(
      conn.execute("INSERT INTO device_pairing_audit (event_type, device_id, detail) VALUES "
                   "('device_revoked', ?1, 'revoked from host settings')",
                   device_id));
  VARNICA_TRY(conn.execute(
      "DELETE FROM device_pairing_grants WHERE authorized_by_device_id = ?1 AND consumed_at IS "
      "NULL",
      device_id));
  return {};
}

AppResult<void> record_legacy_qr_device(db::Library& library, const std::string& device_id,
                                        std::string_view display_name) {
  auto pooled = VARNICA_TRY(library.pool->get());
  db::Connection& conn = *pooled;
  // The upsert in the exchange needs unique fingerprints, so the id is built in: id "abc" gives
  // "legacy-qr:abc". Base64url has no colon, so this cannot equal a real fingerprint.
  VARNICA_TRY(
      conn.execute("INSERT INTO paired_devices (device_id, display_name, public_key_spki, "
                   "public_key_fingerprint, last_seen_at) VALUES (?1, ?2, '', ?3, datetime('now'))",
                   device_id, display_name, "legacy-qr:" + device_id));
  return {};
}

}  // namespace varnica::services::device_pairing
