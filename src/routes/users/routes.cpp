/*
 * Manages user accounts and the tokens that prove who a caller is. Handlers read and check their
 * input, then call the account functions on the primary library, where the accounts are kept.
 * Login trades a name and password for the service's answer; verify and media-token start from a
 * credential the client already holds and compare it with the account's present state in the
 * database. The same signing secret is used for login, for checking tokens and for making media
 * tokens, so these must stay on one value.
 */
#include "routes/users/routes.hpp"

#include "app/state.hpp"
#include "http/readers.hpp"
#include "server/auth.hpp"
#include "services/events.hpp"
#include "services/users/accounts.hpp"
#include "services/users/login.hpp"

namespace varnica::routes::users {
namespace {

namespace accounts = services::users;

// Dereferences without a check, so a primary library must be present whenever a handler runs.
db::Library& primary(app::AppState& state) {
  return *state.libraries.primary();
}

AppResult<http::Response> list_users(const http::Request&, app::AppState& state) {
  return http::json_response(VARNICA_TRY(accounts::list_users(primary(state))));
}

AppResult<http::Response> create_user(const http::Request& req, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  accounts::NewUser user;
  user.username = VARNICA_TRY(body.text("username"));
  const std::string password = VARNICA_TRY(body.text("password"));
  const auto level = VARNICA_TRY(body.optional_text("access_level"));
  const auto can_write = VARNICA_TRY(body.optional_boolean("can_write"));
  // The rules apply to the typed password, so this has to come before hashing, after which its
  // length and characters can no longer be seen. Only the hash goes into `user`.
  VARNICA_TRY_VOID(accounts::validate_password(password));
  user.password_hash = VARNICA_TRY(accounts::hash_password(password));
  // Without a level in the body, the default of NewUser stands, and the answer below reports that
  // value. Write access has to be asked for: a missing `can_write` becomes false.
  if (level) user.access_level = *level;
  user.can_write = can_write.value_or(false);

  const std::int64_t id = VARNICA_TRY(accounts::create_user(
      primary(state), user, services::rfc3339_utc(std::chrono::system_clock::now())));
  return http::json_response({{"success", true},
                              {"user",
                               {{"access_level", user.access_level},
                                {"can_write", user.can_write},
                                {"id", id},
                                {"is_active", true},
                                {"username", user.username}}}});
}

AppResult<http::Response> get_user(const http::Request& req, app::AppState& state) {
  const std::int64_t id = VARNICA_TRY(http::path_i64(req, "user_id"));
  return http::json_response(VARNICA_TRY(accounts::get_user(primary(state), id)));
}

AppResult<http::Response> update_user(const http::Request& req, app::AppState& state) {
  const std::int64_t id = VARNICA_TRY(http::path_i64(req, "user_id"));
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  // Fields missing from the body stay empty, which keeps "not given" apart from a given false:
  // {"is_active": false} fills one field and leaves the other three empty. The password is handed
  // over as typed, unlike in create_user, which validates and hashes it first.
  accounts::UserUpdate update;
  update.password = VARNICA_TRY(body.optional_text("password"));
  update.is_active = VARNICA_TRY(body.optional_boolean("is_active"));
  update.access_level = VARNICA_TRY(body.optional_text("access_level"));
  update.can_write = VARNICA_TRY(body.optional_boolean("can_write"));
  VARNICA_TRY_VOID(accounts::update_user(primary(state), id, update));
  return http::json_response({{"success", true}});
}

AppResult<http::Response> delete_user(const http::Request& req, app::AppState& state) {
  const std::int64_t id = VARNICA_TRY(http::path_i64(req, "user_id"));
  VARNICA_TRY_VOID(accounts::delete_user(primary(state), id));
  return http::json_response({{"deleted_user_id", id}, {"success", true}});
}

AppResult<http::Response> login(const http::Request& req, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  const std::string username = VARNICA_TRY(body.text("username"));
  const std::string password = VARNICA_TRY(body.text("password"));
  // The address comes from both the connection and the forwarding header, and it becomes part of
  // the limiter's key. The "login:" prefix keeps these attempts apart from other uses of the same
  // limiter. Because the check runs before the password is tested, successful logins count as
  // well.
  const std::string client =
      accounts::login_client_address(req.peer_ip, req.headers.find("x-forwarded-for"));
  // Counted before any database or hashing work, so a refused attempt costs nothing.
  VARNICA_TRY_VOID(state.rate_limiter->check_rate_limit("login:" + client, 5, 900));
  return http::json_response(
      VARNICA_TRY(accounts::login(primary(state), username, password, state.signing_secret)));
}

AppResult<http::Response> verify_token(const http::Request& req, app::AppState& state) {
  const auto body = VARNICA_TRY(http::JsonFields::from(req));
  const std::string token = VARNICA_TRY(body.text("token"));
  // A token that fails here is refused before the database is asked about its account.
  const auto claims = VARNICA_TRY(server::verify_jwt(token, state.signing_secret));
  // A token of a disabled account or a revoked device is no longer valid, whatever its
  // signature says; the answer shows the identity as it stands now.
  const auto current = server::check_credential_identity(claims, *state.libraries.primary()->pool);
  if (!current) return AppError::unauthorized(std::string(server::kInvalidToken));
  // Built from `current`, not from the claims: if write access was withdrawn after the token was
  // issued, the answer says false even though the token is still accepted.
  return http::json_response({{"valid", true},
                              {"user",
                               {{"id", current->user_id},
                                {"username", current->username},
                                {"access_level", current->access_level},
                                {"can_write", current->can_write}}}});
}

AppResult<http::Response> issue_media_token(const http::Request& req, app::AppState& state) {
  // The caller is taken from the request's own credentials, so a media token is made for whoever
  // asks and cannot be requested for another user id.
  const auto caller = VARNICA_TRY(server::authenticate_request(state.signing_secret, req.headers,
                                                               *state.libraries.primary()->pool));
  const std::string token = VARNICA_TRY(accounts::create_media_token(caller, state.signing_secret));
  return http::json_response({{"expires_in", accounts::kMediaTokenSeconds}, {"token", token}});
}

}  // namespace

void register_user_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  using Fn = AppResult<http::Response> (*)(const http::Request&, app::AppState&);
  auto bind = [&](Fn fn) -> http::Handler {
    // Copies the shared pointer into the handler, which keeps the state alive after this function
    // has returned.
    return [state, fn](const http::Request& r) { return fn(r, *state); };
  };
  router.get("/api/users", bind(list_users));
  router.post("/api/users", bind(create_user));
  router.post("/api/users/login", bind(login));
  router.post("/api/users/verify", bind(verify_token));
  // This path also fits /{user_id} below. User ids are read as integers, so the word does not take
  // the place of any account's address.
  router.get("/api/users/media-token", bind(issue_media_token));
  router.get("/api/users/{user_id}", bind(get_user));
  router.patch("/api/users/{user_id}", bind(update_user));
  router.del("/api/users/{user_id}", bind(delete_user));
}

}  // namespace varnica::routes::users
