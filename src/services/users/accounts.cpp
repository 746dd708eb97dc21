/*
 * Stores and changes user accounts in the library's `users` table, and checks and hashes their
 * passwords. Each database function takes a connection from the pool for its own use and reports
 * failures as AppError. The two reading functions share one column list and user_record, which
 * leave the password hash out of what they return. update_user validates and hashes a new password
 * itself, whereas create_user stores the hash it is given, so its caller must have run
 * validate_password and hash_password first.
 */
#include "services/users/accounts.hpp"

#include "core/argon2_hash.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

namespace varnica::services::users {
namespace {

constexpr std::string_view kUserNotFound = "User not found";
// Joined with the statements' tails at compile time (building them from std::string
// temporaries set off a false -Warray-bounds in GCC 12).
#define VARNICA_USER_COLUMNS \
  "id, username, is_active, access_level, can_write, created_at, last_login"

// The UserRecord of the current row of a statement over VARNICA_USER_COLUMNS; nothing when a value
// has the wrong type.
std::optional<nlohmann::json> user_record(const db::Statement& st) {
  // SQLite lets a column hold a value of any type, so each one is checked before it is read. The
  // numbers 0 to 6 are positions in VARNICA_USER_COLUMNS; a change to that list must be made here
  // too.
  const auto type = [&](int c) { return st.column_type(c); };
  const auto text_or_null = [&](int c) { return type(c) == SQLITE_TEXT || type(c) == SQLITE_NULL; };
  if (type(0) != SQLITE_INTEGER || type(1) != SQLITE_TEXT || type(2) != SQLITE_INTEGER ||
      type(3) != SQLITE_TEXT || type(4) != SQLITE_INTEGER || !text_or_null(5) || !text_or_null(6))
    return std::nullopt;
  const auto opt = [&](int c) {
    return type(c) == SQLITE_NULL ? nlohmann::json(nullptr) : nlohmann::json(st.get_text(c));
  };
  return nlohmann::json{{"id", st.get_int64(0)},
                        {"username", st.get_text(1)},
                        {"is_active", st.get_int64(2) != 0},
                        {"access_level", st.get_text(3)},
                        {"can_write", st.get_int64(4) != 0},
                        {"created_at", opt(5)},
                        {"last_login", opt(6)}};
}

}  // namespace

// Counts code points, not bytes: "Äbcdefg1" is 9 bytes but 8 characters and passes, with Ä as its
// uppercase letter. Letters of any script count, but only 0 to 9 count as digits. The first rule
// broken is the one reported, with length first.
AppResult<void> validate_password(std::string_view password) {
  std::size_t count = 0;
  bool upper = false, lower = false, digit = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(password.data());
  const auto length = static_cast<std::int32_t>(password.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves `i` past the sequence it reads, which is why the loop header has no step.
    // Malformed bytes give a negative value; they add to the length but belong to no class.
    U8_NEXT(bytes, i, length, c);
    ++count;
    if (c < 0) continue;
    upper = upper || u_hasBinaryProperty(c, UCHAR_UPPERCASE);
    lower = lower || u_hasBinaryProperty(c, UCHAR_LOWERCASE);
    digit = digit || (c >= '0' && c <= '9');
  }
  if (count < 8) return AppError::bad_request("Password must be at least 8 characters");
  if (!upper) return AppError::bad_request("Password must contain at least one uppercase letter");
  if (!lower) return AppError::bad_request("Password must contain at least one lowercase letter");
  if (!digit) return AppError::bad_request("Password must contain at least one number");
  return {};
}

AppResult<std::string> hash_password(std::string_view password) {
  auto hash = argon2_hash(password);
  if (!hash) return AppError::internal("Password hashing error: " + hash.error().message);
  return std::move(*hash);
}

// A wrong password is an ordinary `false`. An error means the stored text could not be used as an
// Argon2 hash, which says nothing about the password.
AppResult<bool> verify_password(std::string_view password, std::string_view stored) {
  const Argon2Verdict verdict = argon2_verify_phc(password, stored);
  switch (verdict.outcome) {
    case Argon2Outcome::Match:
      return true;
    case Argon2Outcome::Mismatch:
      return false;
    case Argon2Outcome::UnknownVariant:
      return AppError::internal("Invalid stored hash: not an Argon2 PHC string");
    case Argon2Outcome::Undecodable:
      break;
  }
  return AppError::internal("Invalid stored hash: " + verdict.detail);
}

// Hashing is slow by design, so it is done once, on the first call; C++ makes concurrent first
// callers wait for that one result. The reference stays valid until the program ends.
const std::string& dummy_password_hash() {
  static const std::string hash = [] {
    auto h = hash_password("no account has this password");
    return h ? *h : std::string();
  }();
  return hash;
}

AppResult<nlohmann::json> list_users(db::Library& library) {
  auto conn = VARNICA_TRY(library.pool->get());
  auto st =
      VARNICA_TRY(conn->prepare("SELECT " VARNICA_USER_COLUMNS " FROM users ORDER BY username"));
  nlohmann::json users = nlohmann::json::array();
  while (true) {
    auto row = st.step();
    if (!row || !*row) break;
    // A row with a value of the wrong type is left out, so one bad row does not cost the caller
    // the whole list.
    if (auto record = user_record(st)) users.push_back(std::move(*record));
  }
  return nlohmann::json{{"users", std::move(users)}};
}

AppResult<std::int64_t> create_user(db::Library& library, const NewUser& user,
                                    const std::string& created_at) {
  auto conn = VARNICA_TRY(library.pool->get());
  auto taken = conn->query_value<std::int64_t>("SELECT COUNT(*) FROM users WHERE username = ?1",
                                               user.username);
  if (taken && taken->value_or(0) > 0) return AppError::bad_request("Username already exists");
  // The literal 1 makes every new account active from the start.
  VARNICA_TRY(conn->execute(
      "INSERT INTO users (username, password_hash, is_active, access_level, can_write, "
      "created_at) VALUES (?1, ?2, 1, ?3, ?4, ?5)",
      user.username, user.password_hash, user.access_level, user.can_write, created_at));
  // SQLite keeps this id per connection, so it must be read from the connection that ran the
  // insert, before that goes back to the pool.
  return conn->last_insert_rowid();
}

AppResult<nlohmann::json> get_user(db::Library& library, std::int64_t id) {
  auto conn = VARNICA_TRY(library.pool->get());
  auto st = conn->prepare("SELECT " VARNICA_USER_COLUMNS " FROM users WHERE id = ?1");
  if (!st) return AppError::not_found(std::string(kUserNotFound));
  st->bind(1, id);
  auto row = st->step();
  if (!row || !*row) return AppError::not_found(std::string(kUserNotFound));
  auto record = user_record(*st);
  if (!record) return AppError::not_found(std::string(kUserNotFound));
  return std::move(*record);
}

AppResult<void> update_user(db::Library& library, std::int64_t id, const UserUpdate& update) {
  // Only fixed assignment texts enter the statement; every value is bound.
  std::vector<std::string> assignments;
  std::string hash;
  // Done before a connection is taken, so the slow hashing does not keep one from other callers,
  // and a refused password never reaches the database.
  if (update.password) {
    VARNICA_TRY_VOID(validate_password(*update.password));
    hash = VARNICA_TRY(hash_password(*update.password));
    assignments.push_back("password_hash = ?");
  }
  if (update.is_active) assignments.push_back("is_active = ?");
  if (update.access_level) assignments.push_back("access_level = ?");
  if (update.can_write) assignments.push_back("can_write = ?");
  if (assignments.empty()) return AppError::bad_request("No fields to update");

  std::string sql = "UPDATE users SET ";
  // Parameters are numbered from 1 in the order of the list, and the id takes the next number.
  // Updating is_active and can_write gives "UPDATE users SET is_active = ?1, can_write = ?2 WHERE
  // id = ?3".
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += assignments[i] + std::to_string(i + 1);
  }
  sql += " WHERE id = ?" + std::to_string(assignments.size() + 1);
  auto conn = VARNICA_TRY(library.pool->get());
  auto st = VARNICA_TRY(conn->prepare(sql));
  // These tests must stay in the same order as those that filled `assignments`, or values would
  // land in the wrong columns.
  int n = 0;
  if (update.password) st.bind(++n, hash);
  if (update.is_active) st.bind(++n, *update.is_active);
  if (update.access_level) st.bind(++n, *update.access_level);
  if (update.can_write) st.bind(++n, *update.can_write);
  st.bind(++n, id);
  VARNICA_TRY_VOID(st.run());
  // SQLite counts the rows the WHERE clause matched, even if the new values equal the old, so 0
  // means that no account has this id.
  if (conn->changes() == 0) return AppError::not_found(std::string(kUserNotFound));
  return {};
}

AppResult<void> delete_user(db::Library& library, std::int64_t id) {
  auto conn = VARNICA_TRY(library.pool->get());
  const int changed = VARNICA_TRY(conn->execute("DELETE FROM users WHERE id = ?1", id));
  // Deleting an id that is not there is no error to SQLite; the row count is what reveals it.
  if (changed == 0) return AppError::not_found(std::string(kUserNotFound));
  return {};
}

}  // namespace varnica::services::users
