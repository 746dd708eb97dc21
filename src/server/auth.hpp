// Bearer tokens: HS256 JSON Web Tokens signed with the signing secret's text, their claims,
// and the check that the user or device behind a token is still allowed in.
// Token functions are pure (apart from the clock) and callable from any thread; the
// identity check blocks on one database connection.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "http/request.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::server {

struct Claims {
  std::int64_t user_id = 0;
  std::string username;
  std::string access_level;
  bool can_write = false;
  std::optional<std::string> scope;      // "media" for media tokens
  std::optional<std::string> device_id;  // set for paired devices
  std::optional<std::int64_t> exp;       // seconds since the epoch; absent: never expires

  bool operator==(const Claims&) const = default;
};

inline constexpr std::string_view kInvalidToken = "Invalid or expired token";
inline constexpr std::string_view kLegacyPairedUsername = "qr_paired_device";

// The compact HS256 token of `claims`, claims in the order user_id, username, access_level,
// can_write, exp (left out when absent), scope and device_id (null when absent).
std::string sign_jwt(const Claims& claims, std::string_view secret);

// The never-expiring token of a paired device: user 0, the display name as `username`,
// "local_network", write access, a null `scope` and the device id. Internal "JWT error: ..."
// when signing fails.
AppResult<std::string> create_device_token(std::string_view device_id,
                                           std::string_view display_name, std::string_view secret);

// The claims of a token whose header names HS256, whose signature matches `secret`, whose
// required claims are present with their types, which carries no `aud` and whose `exp`
// (when present) is not more than 60 s in the past. Any failure:
// Unauthorized "Invalid or expired token".
AppResult<Claims> verify_jwt(std::string_view token, std::string_view secret,
                             const Clock& clock = Clock::system());

// The claims to use for verified `claims`, looked up in the primary library's main
// database: a paired device must not be revoked; a user must exist and be active, and the
// user's name, access level and write right are refreshed from the row. Nothing when the
// credential is unknown, disabled, revoked, or the database cannot answer.
std::optional<Claims> check_credential_identity_on(db::Connection& main_db, const Claims& claims);

// check_credential_identity_on with a connection of the primary library's pool; nothing when
// no connection comes within the pool's time-out.
std::optional<Claims> check_credential_identity(const Claims& claims, db::ConnectionPool& pool);

// Judges an "authorization" header value (nullopt when the request has none) the way a
// route that must know its caller does: the claims, or Unauthorized with the refusal text
// (answered 401 {"detail": text}). `identity` is the identity check (normally
// check_credential_identity over the primary library's pool).
AppResult<Claims> authenticate_authorization(
    const std::optional<std::string>& authorization, std::string_view secret,
    const std::function<std::optional<Claims>(const Claims&)>& identity,
    const Clock& clock = Clock::system());

// The caller of a route that must know who calls: authenticate_authorization on the
// request's "authorization" header, with the identity checked in the primary library.
AppResult<Claims> authenticate_request(std::string_view secret, const http::Headers& headers,
                                       db::ConnectionPool& primary_pool,
                                       const Clock& clock = Clock::system());

}  // namespace varnica::server
