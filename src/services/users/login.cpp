/*
 * Turns credentials into signed tokens. `login` reads one `users` row, checks the password against
 * its hash, stamps `last_login` and hands the row's fields to `create_user_token`.
 * `create_media_token` needs no database: it narrows claims the caller already holds. Both token
 * makers take the expiry from the passed clock and end in the same signing helper.
 * `login_client_address` stands apart from this path and works only on the peer address and the
 * header it is given.
 */
#include "services/users/login.hpp"

#include "core/text.hpp"
#include "services/events.hpp"
#include "services/users/accounts.hpp"

#include <chrono>

namespace varnica::services::users {
namespace {

// Shared by the unknown name and the wrong password, so the reply does not tell which of them it
// was.
constexpr std::string_view kBadLogin = "Invalid username or password";

std::int64_t unix_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

bool is_loopback(std::string_view ip) {
  return ip == "::1" || ip.starts_with("127.");
}

// `sign_jwt` reports failure by throwing; the callers here return results, so the exception ends
// at this point as an Internal error.
AppResult<std::string> sign(const access::Claims& claims, std::string_view secret) {
  try {
    return access::sign_jwt(claims, secret);
  } catch (const std::exception& e) {
    return AppError::internal(std::string("JWT error: ") + e.what());
  }
}

}  // namespace

std::string login_client_address(std::string_view peer_ip, const std::string* forwarded_for) {
  // Only a proxy on this machine can have added the header; its own entry is the last one,
  // the earlier ones are whatever the client wrote.
  if (forwarded_for && is_loopback(peer_ip)) {
    bool clean = true;
    // A single byte other than tab or 0x20 to 0x7e, anywhere in the header, discards the whole
    // header and leaves the peer's own address.
    for (unsigned char c : *forwarded_for)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) clean = false;
    if (clean) {
      std::string_view v = *forwarded_for;
      const auto comma = v.rfind(',');
      const std::string_view last =
          trim_blanks(comma == std::string_view::npos ? v : v.substr(comma + 1));
      if (!last.empty()) return std::string(last);
    }
  }
  return std::string(peer_ip);
}

AppResult<std::string> create_user_token(std::int64_t user_id, std::string_view username,
                                         std::string_view access_level, bool can_write,
                                         std::string_view secret, const Clock& clock) {
  access::Claims claims;
  claims.user_id = user_id;
  claims.username = std::string(username);
  claims.access_level = std::string(access_level);
  claims.can_write = can_write;
  claims.exp = unix_seconds(clock) + kLoginTokenSeconds;
  return sign(claims, secret);
}

AppResult<std::string> create_media_token(const access::Claims& caller, std::string_view secret,
                                          const Clock& clock) {
  // Copying keeps the identity; the three assignments below then replace whatever write right,
  // scope and expiry the caller's token had.
  access::Claims claims = caller;
  claims.can_write = false;
  claims.scope = "media";
  claims.exp = unix_seconds(clock) + kMediaTokenSeconds;
  return sign(claims, secret);
}

AppResult<nlohmann::json> login(db::Library& library, std::string_view username,
                                std::string_view password, std::string_view secret,
                                const Clock& clock) {
  auto conn = VARNICA_TRY(library.pool->get());
  struct Account {
    std::int64_t id;
    std::string username, password_hash, access_level;
    bool is_active, can_write;
  };
  // Stays empty when the query fails, finds no row, or finds a null name, hash or access level;
  // all of these are answered as a bad login.
  std::optional<Account> account;
  if (auto st = conn->prepare(
          "SELECT id, username, password_hash, is_active, access_level, can_write FROM users "
          "WHERE username = ?1")) {
    st->bind(1, username);
    if (auto row = st->step();
        row && *row && !st->is_null(1) && !st->is_null(2) && !st->is_null(4)) {
      account = Account{st->get_int64(0), st->get_text(1),       st->get_text(2),
                        st->get_text(4),  st->get_int64(3) != 0, st->get_int64(5) != 0};
    }
  }
  if (!account) {
    // The same Argon2 work as for a real account, so timing does not tell which names exist.
    (void)verify_password(password, dummy_password_hash());
    return AppError::unauthorized(std::string(kBadLogin));
  }
  if (!account->is_active) return AppError::unauthorized("Account is disabled");
  // A stored hash that cannot be parsed leaves here as Internal, not as a wrong password.
  if (!VARNICA_TRY(verify_password(password, account->password_hash)))
    return AppError::unauthorized(std::string(kBadLogin));

  (void)conn->execute("UPDATE users SET last_login = ?1 WHERE id = ?2", rfc3339_utc(clock.now()),
                      account->id);
  // The claims come from the stored row rather than the request. The stamp above is best effort:
  // its failure does not stop the login.
  const std::string token = VARNICA_TRY(create_user_token(
      account->id, account->username, account->access_level, account->can_write, secret, clock));
  return nlohmann::json{{"success", true},
                        {"token", token},
                        {"user",
                         {{"id", account->id},
                          {"username", account->username},
                          {"access_level", account->access_level},
                          {"can_write", account->can_write}}}};
}

}  // namespace varnica::services::users
