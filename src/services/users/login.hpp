// Logins and the tokens of user accounts: the client address a login is limited under, the
// password check against the `users` table, and the 30-day login and 24-hour media tokens.
// Pure apart from the clock and the library's main database; callable from any thread.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/library.hpp"
#include "services/access/claims.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace varnica::services::users {

inline constexpr std::int64_t kLoginTokenSeconds = 2592000;
inline constexpr std::int64_t kMediaTokenSeconds = 86400;

// The address a login is counted under: for a loopback peer the last entry of its first
// "x-forwarded-for" header (the one the local proxy appended), trimmed, when the header is
// visible ASCII and that entry is not empty; otherwise the peer's own address.
std::string login_client_address(std::string_view peer_ip, const std::string* forwarded_for);

// The login token of an account: its claims with `exp` 30 days from now, no scope or device.
AppResult<std::string> create_user_token(std::int64_t user_id, std::string_view username,
                                         std::string_view access_level, bool can_write,
                                         std::string_view secret,
                                         const Clock& clock = Clock::system());

// A read-only token scoped to "media" for the caller's identity, valid 24 hours.
AppResult<std::string> create_media_token(const access::Claims& caller, std::string_view secret,
                                          const Clock& clock = Clock::system());

// Checks a name and password against `users` and answers the login body
// {"success": true, "token": ..., "user": {...}}, stamping `last_login`. An unknown name is
// checked against a fixed hash too, so both refusals cost alike: Unauthorized "Invalid
// username or password"; an inactive account: Unauthorized "Account is disabled".
AppResult<nlohmann::json> login(db::Library& library, std::string_view username,
                                std::string_view password, std::string_view secret,
                                const Clock& clock = Clock::system());

}  // namespace varnica::services::users
