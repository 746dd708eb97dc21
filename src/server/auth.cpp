/*
 * Turns a bearer token into claims the server can act on, in two stages. verify_jwt works on the
 * token alone: it splits it, checks algorithm, signature and expiry, and reads the claims. The
 * identity check then compares those claims with the database, so a revoked device or disabled
 * user is refused while its token is still unexpired. authenticate_authorization runs both in that
 * order, and authenticate_request feeds it the request's header and a pooled connection.
 */
#include "server/auth.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"

#include <nlohmann/json.hpp>

namespace varnica::server {

using services::access::Claims;

namespace {

// With exp 1000 a token still passes at 1060 and is refused from 1061.
constexpr std::int64_t kLeewaySeconds = 60;
// One missing or wrongly typed required member rejects the whole payload; members not read here
// are ignored.
std::optional<Claims> claims_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto user_id = j.find("user_id");
  auto username = j.find("username");
  auto level = j.find("access_level");
  auto can_write = j.find("can_write");
  if (user_id == j.end() || !user_id->is_number_integer()) return std::nullopt;
  // The JSON library stores non-negative integers as unsigned, so 2^63 would turn negative in the
  // int64 conversion below.
  if (user_id->is_number_unsigned() &&
      user_id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  if (username == j.end() || !username->is_string()) return std::nullopt;
  if (level == j.end() || !level->is_string()) return std::nullopt;
  if (can_write == j.end() || !can_write->is_boolean()) return std::nullopt;

  Claims c;
  c.user_id = user_id->get<std::int64_t>();
  c.username = username->get<std::string>();
  c.access_level = level->get<std::string>();
  c.can_write = can_write->get<bool>();

  // Returns false only for a present value that is neither null nor a string; an absent or null
  // member leaves `out` empty.
  auto optional_text = [&](const char* key, std::optional<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!optional_text("scope", c.scope) || !optional_text("device_id", c.device_id))
    return std::nullopt;
  // A null exp counts as absent, while a fractional one such as 1.5 rejects the payload.
  if (auto exp = j.find("exp"); exp != j.end() && !exp->is_null()) {
    if (!exp->is_number_integer()) return std::nullopt;
    if (exp->is_number_unsigned() &&
        exp->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    c.exp = exp->get<std::int64_t>();
  }
  return c;
}

std::optional<nlohmann::json> parse_json(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The false argument turns parse exceptions off, so malformed text comes back as a discarded
  // value instead of throwing.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

AppResult<Claims> verify_jwt(std::string_view token, std::string_view secret, const Clock& clock) {
  const auto invalid = AppError::unauthorized(std::string(kInvalidToken));
  auto first = token.find('.');
  if (first == std::string_view::npos) return invalid;
  auto second = token.find('.', first + 1);
  // Exactly two dots are required: a third one is refused, not taken as part of the signature.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return invalid;

  auto header = parse_json(base64url_decode(token.substr(0, first)));
  if (!header || !header->is_object()) return invalid;
  auto alg = header->find("alg");
  // The algorithm is checked before anything else is trusted: "none" or an asymmetric
  // algorithm must never be accepted with our secret.
  if (alg == header->end() || !alg->is_string() || alg->get<std::string>() != "HS256")
    return invalid;

  auto signature = base64url_decode(token.substr(second + 1));
  // The signature covers the encoded header and payload with the dot between them, exactly as
  // received, so nothing is decoded and re-encoded here.
  std::string expected = hmac_sha256(secret, token.substr(0, second));
  if (!signature || !constant_time_equal(*signature, expected)) return invalid;

  // The payload is parsed only once the signature matches. In "aa.bbb.cc" the dots are at 2 and 6,
  // which gives 3 characters from position 3.
  auto payload = parse_json(base64url_decode(token.substr(first + 1, second - first - 1)));
  if (!payload) return invalid;
  auto claims = claims_from_json(*payload);
  // Even an aud of null is refused, because contains looks only for the key.
  if (!claims || payload->contains("aud")) return invalid;
  // Without exp the token has no time limit here; only the identity check can end it.
  if (claims->exp) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch());
    if (*claims->exp < now.count() - kLeewaySeconds) return invalid;
  }
  return *claims;
}

std::optional<Claims> check_credential_identity_on(db::Connection& main_db, const Claims& claims) {
  if (claims.device_id) {
    // The query yields 1 for an active device and 0 for a revoked one. A device's claims are
    // returned as signed, so its access level and write right come from the token, not from a row.
    auto active = main_db.query_value<std::int64_t>(
        "SELECT revoked_at IS NULL FROM paired_devices WHERE device_id = ?1", *claims.device_id);
    if (!active || !active->has_value() || **active == 0) return std::nullopt;
    return claims;
  }
  if (claims.user_id == 0 && claims.username == kLegacyPairedUsername) return claims;

  auto st = main_db.prepare(
      "SELECT username, is_active, access_level, can_write FROM users WHERE id = ?1");
  if (!st) return std::nullopt;
  st->bind(1, claims.user_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  // A NULL in one of the four columns refuses the user, before it could be read as an empty text
  // or 0.
  if (st->is_null(0) || st->is_null(1) || st->is_null(2) || st->is_null(3)) return std::nullopt;
  if (st->get_int64(1) == 0) return std::nullopt;
  // The copy keeps user_id, scope and exp from the token; the three fields below follow the row,
  // so a changed right applies to tokens already issued.
  Claims refreshed = claims;
  refreshed.username = st->get_text(0);
  refreshed.access_level = st->get_text(2);
  refreshed.can_write = st->get_int64(3) != 0;
  return refreshed;
}

AppResult<Claims> authenticate_authorization(
    const std::optional<std::string>& authorization, std::string_view secret,
    const std::function<std::optional<Claims>(const Claims&)>& identity, const Clock& clock) {
  auto visible_ascii = [](const std::string& v) {
    for (unsigned char c : v)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
  };
  if (!authorization || !visible_ascii(*authorization))
    return AppError::unauthorized("Missing Authorization header");
  const std::string& value = *authorization;
  // 7 is the length of "Bearer ". Only these two spellings pass, and an empty token after them
  // fails in verify_jwt for lack of dots.
  if (value.size() < 7 ||
      (value.compare(0, 7, "Bearer ") != 0 && value.compare(0, 7, "bearer ") != 0))
    return AppError::unauthorized("Invalid Authorization header format. Expected: Bearer <token>");
  auto claims = verify_jwt(std::string_view(value).substr(7), secret, clock);
  if (!claims) return AppError::unauthorized(claims.error().text());
  // A scoped token, such as a media one, is refused before the identity lookup spends a database
  // query on it.
  if (claims->scope)
    return AppError::unauthorized("Scoped token cannot be used for authenticated requests");
  auto checked = identity(*claims);
  if (!checked) return AppError::unauthorized("Credential identity is disabled or revoked");
  return *checked;
}

std::optional<Claims> check_credential_identity(const Claims& claims, db::ConnectionPool& pool) {
  auto conn = pool.get();
  if (!conn) return std::nullopt;
  return check_credential_identity_on(**conn, claims);
}

AppResult<Claims> authenticate_request(std::string_view secret, const http::Headers& headers,
                                       db::ConnectionPool& primary_pool, const Clock& clock) {
  const std::string* value = headers.find("authorization");
  return authenticate_authorization(
      value ? std::optional<std::string>(*value) : std::nullopt, secret,
      [&](const Claims& c) { return check_credential_identity(c, primary_pool); }, clock);
}

}  // namespace varnica::server
