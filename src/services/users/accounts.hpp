// User accounts of the primary library's main database: the password policy, Argon2id
// password hashes, and the reads and writes of the `users` table. Functions take the library
// and use a connection of its main pool for the call; any thread.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::users {

// Nothing when `password` has at least 8 code points, an upper-case letter, a lower-case
// letter (Unicode properties) and an ASCII digit; else BadRequest naming the first rule
// broken, in that order.
AppResult<void> validate_password(std::string_view password);

// The PHC string "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" of `password` with a fresh
// 16-byte salt. Internal when no salt can be drawn or hashing fails.
AppResult<std::string> hash_password(std::string_view password);

// True when `password` matches the PHC string `stored`; Internal "Invalid stored hash: ..."
// when `stored` is not an Argon2 PHC string.
AppResult<bool> verify_password(std::string_view password, std::string_view stored);

// A fixed hash of no account's password, checked for unknown names so that a login costs
// the same whether or not the name exists.
const std::string& dummy_password_hash();

// {"users": [UserRecord...]} ordered by username (byte order); unreadable rows left out.
AppResult<nlohmann::json> list_users(db::Library& library);

struct NewUser {
  std::string username;
  std::string password_hash;
  std::string access_level = "local_network";
  bool can_write = false;
};
// Inserts an active account created at `created_at`; BadRequest "Username already exists"
// when the name is taken. Yields the new id.
AppResult<std::int64_t> create_user(db::Library& library, const NewUser& user,
                                    const std::string& created_at);

// The account's UserRecord; NotFound "User not found" on any failure to read it.
AppResult<nlohmann::json> get_user(db::Library& library, std::int64_t id);

struct UserUpdate {
  std::optional<std::string> password;  // checked against the policy and hashed here
  std::optional<bool> is_active;
  std::optional<std::string> access_level;
  std::optional<bool> can_write;
};
// Applies the fields present; BadRequest "No fields to update" when none is, NotFound
// "User not found" when no row has the id.
AppResult<void> update_user(db::Library& library, std::int64_t id, const UserUpdate& update);

// NotFound "User not found" when no row has the id.
AppResult<void> delete_user(db::Library& library, std::int64_t id);

}  // namespace varnica::services::users
