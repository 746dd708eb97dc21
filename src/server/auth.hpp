// Bearer tokens: the check of an HS256 JSON Web Token signed with the signing secret's text,
// and the check that the user or device behind a token is still allowed in.
// verify_jwt is pure (apart from the clock) and callable from any thread; the
// identity check blocks on one database connection.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "http/request.hpp"
#include "services/access/claims.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::server {

inline constexpr std::string_view kInvalidToken = "Invalid or expired token";
inline constexpr std::string_view kLegacyPairedUsername = "qr_paired_device";

// The claims of a token whose header names HS256, whose signature matches `secret`, whose
// required claims are present with their types, which carries no `aud` and whose `exp`
// (when present) is not more than 60 s in the past. Any failure:
// Unauthorized "Invalid or expired token".
AppResult<services::access::Claims> verify_jwt(std::string_view token, std::string_view secret,
                                               const Clock& clock = Clock::system());

// The claims to use for verified `claims`, looked up in the primary library's main
// database: a paired device must not be revoked; a user must exist and be active, and the
// user's name, access level and write right are refreshed from the row. Nothing when the
// credential is unknown, disabled, revoked, or the database cannot answer.
std::optional<services::access::Claims> check_credential_identity_on(
    db::Connection& main_db, const services::access::Claims& claims);

// check_credential_identity_on with a connection of the primary library's pool; nothing when
// no connection comes within the pool's time-out.
std::optional<services::access::Claims> check_credential_identity(
    const services::access::Claims& claims, db::ConnectionPool& pool);

// Judges an "authorization" header value (nullopt when the request has none) the way a
// route that must know its caller does: the claims, or Unauthorized with the refusal text
// (answered 401 {"detail": text}). `identity` is the identity check (normally
// check_credential_identity over the primary library's pool).
AppResult<services::access::Claims> authenticate_authorization(
    const std::optional<std::string>& authorization, std::string_view secret,
    const std::function<std::optional<services::access::Claims>(const services::access::Claims&)>&
        identity,
    const Clock& clock = Clock::system());

// The caller of a route that must know who calls: authenticate_authorization on the
// request's "authorization" header, with the identity checked in the primary library.
AppResult<services::access::Claims> authenticate_request(std::string_view secret,
                                                         const http::Headers& headers,
                                                         db::ConnectionPool& primary_pool,
                                                         const Clock& clock = Clock::system());

}  // namespace varnica::server
