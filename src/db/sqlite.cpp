/*
 * Wraps SQLite's connection and statement handles in objects that own them, and turns its return
 * codes into Error values. A Connection opens a file and prepares a Statement, which is bound,
 * stepped and read column by column. A statement from prepare_cached goes back to its connection's
 * cache when released, or is finalized if the connection has closed by then. Connections are
 * opened without SQLite's own mutex and the cache has no lock, so a connection and its statements
 * must be used by one thread at a time.
 */
#include "db/sqlite.hpp"

#include "db/write_generation.hpp"

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace varnica::db {

namespace {
// Reads the connection's latest error, so it must run before another call on the same handle
// replaces it. The rc counts only when there is no handle.
Error error_of(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  return Error::database(msg ? msg : "unknown database error", code);
}
}  // namespace

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff = 5, which is SQLITE_BUSY. Comparing the whole code would miss such variants.
bool is_busy(const Error& e) {
  if (e.kind != ErrorKind::Database) return false;
  int primary = e.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {
constexpr std::string_view kNoRowsMessage = "Query returned no rows";
}

Error no_rows_error() {
  return Error::database(std::string(kNoRowsMessage), SQLITE_DONE);
}

// Compares the message as well as the code, so an error that gets a prefix on its way up is no
// longer recognised.
bool is_no_rows(const Error& e) {
  return e.kind == ErrorKind::Database && e.code == SQLITE_DONE && e.message == kNoRowsMessage;
}

// The idle statements of one connection's prepare_cached, by text. Shared with the
// statements handed out, which come back here unless the connection has closed meanwhile.
class StatementCache {
 public:
  // Removes the entry, so an idle statement has one holder at a time. A second request for the
  // same text meanwhile finds nothing, and prepare_cached compiles another copy.
  sqlite3_stmt* take(const std::string& sql) {
    const auto it = idle_.find(sql);
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second.stmt;
    idle_.erase(it);
    return stmt;
  }

  // Keeps a statement whose handle went; false when the connection is closed.
  bool give_back(sqlite3_stmt* stmt) {
    if (closed_) return false;
    // Reset ends the statement's read, so an idle statement holds no snapshot and no lock.
    sqlite3_reset(stmt);
    // A reset keeps the bound values; clearing them frees their copies and lets the next user
    // start with every parameter NULL.
    sqlite3_clear_bindings(stmt);
    auto [it, added] = idle_.try_emplace(sqlite3_sql(stmt), Entry{stmt, ++clock_});
    if (!added) {  // a second copy of a text that was held twice at once
      sqlite3_finalize(stmt);
      return true;
    }
    // Checked after each insertion, so the cache is at most one over its limit and one removal is
    // enough. The entry returned longest ago goes: of used = 4, 9 and 12, that is 4.
    if (idle_.size() > Connection::kCachedStatements) {
      auto oldest = idle_.begin();
      for (auto e = idle_.begin(); e != idle_.end(); ++e)
        if (e->second.used < oldest->second.used) oldest = e;
      sqlite3_finalize(oldest->second.stmt);
      idle_.erase(oldest);
    }
    return true;
  }

  // Before the connection closes: the idle statements are finalized, the held ones will be.
  void close() {
    closed_ = true;
    for (auto& [sql, entry] : idle_) sqlite3_finalize(entry.stmt);
    idle_.clear();
  }

 private:
  struct Entry {
    sqlite3_stmt* stmt;
    std::uint64_t used;
  };
  std::unordered_map<std::string, Entry> idle_;
  std::uint64_t clock_ = 0;
  bool closed_ = false;
};

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      cache_(std::move(o.cache_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    release();
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Statement::~Statement() {
  release();
}

// A statement without a cache, or whose cache refuses it, is finalized here. Clearing both members
// makes a second call harmless, as when the destructor follows a move.
void Statement::release() {
  if (stmt_ && !(cache_ && cache_->give_back(stmt_))) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  cache_.reset();
}

Error Statement::last_error() const {
  return error_of(db_, SQLITE_ERROR);
}

// Bind failures (a wrong index, out of memory) surface on the next step, which reports
// sqlite3_errmsg; so bind itself stays chainable.
Statement& Statement::bind(int index, std::nullptr_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}
Statement& Statement::bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}
// SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
// afterwards. A view whose data() is null binds SQL NULL, not an empty text.
Statement& Statement::bind(int index, std::string_view value) {
  sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Statement& Statement::bind(int index, const Blob& value) {
  sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT);
  return *this;
}

// On failure the reset ends the execution, so the statement holds no read open and can be stepped
// again with the same bindings.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error_of(db_, rc);
  sqlite3_reset(stmt_);
  return e;
}

// Discards the rows but steps to the end, because a statement left on a row is still active and an
// autocommit write is not yet committed.
Result<void> Statement::run() {
  while (true) {
    bool row = VARNICA_TRY(step());
    if (!row) return ok();
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}
bool Statement::is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
bool Statement::is_text(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_TEXT;
}
bool Statement::is_integer(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_INTEGER;
}
int Statement::column_type(int col) const {
  return sqlite3_column_type(stmt_, col);
}
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
std::int64_t Statement::get_int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double Statement::get_double(int col) const {
  return sqlite3_column_double(stmt_, col);
}
std::string Statement::get_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  // The byte count is asked for after the text, since fetching the text may convert the value and
  // change its length. Using it also keeps embedded NUL characters.
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}
Blob Statement::get_blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  if (!p) return {};
  return Blob(p, p + sqlite3_column_bytes(stmt_, col));
}
std::optional<std::int64_t> Statement::get_opt_int64(int col) const {
  // Tested first because SQLite reads a NULL as 0, which could not be told from a stored 0.
  if (is_null(col)) return std::nullopt;
  return get_int64(col);
}
std::optional<double> Statement::get_opt_double(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_double(col);
}
std::optional<std::string> Statement::get_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}

// ---- Connection ----

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  // Idle statements go first; left alone, they would keep the handle alive after sqlite3_close_v2.
  if (cache_) cache_->close();
  cache_.reset();
  // A statement still held keeps the connection open until it is finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<Connection> Connection::open_with_flags(const std::filesystem::path& file, int flags) {
  // SQLite's memory statistics take one process-wide mutex on every allocation, which
  // serialised the parallel reads of the image list; the memory of idle directory
  // connections is bounded by the pools instead (PoolSettings::release_memory_when_idle).
  static std::once_flag configured;
  // This setting is accepted only before SQLite is initialised, which the first open does, so it
  // has to come ahead of sqlite3_open_v2.
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    // A failed open usually still yields a handle, which holds the message and must be closed once
    // that has been read.
    if (db) sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  track_writes(db);
  return Connection(db);
}

Result<Connection> Connection::open(const std::filesystem::path& file) {
  return open_with_flags(
      file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Connection> Connection::open_existing(const std::filesystem::path& file) {
  auto conn = open_with_flags(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  std::error_code ec;
  // The file is looked for only after the open has failed, so a file that exists but cannot be
  // opened keeps SQLite's own error.
  if (!conn && (conn.error().code & 0xff) == SQLITE_CANTOPEN &&
      !std::filesystem::exists(file, ec)) {
    return Error::database(std::string(kDatabaseFileMissing) + file.string(), SQLITE_CANTOPEN);
  }
  return conn;
}

Result<void> create_database_file(const std::filesystem::path& file) {
  VARNICA_TRY(Connection::open(file));
  return ok();
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& file) {
  return open_with_flags(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Error Connection::last_error() const {
  return error_of(db_, SQLITE_ERROR);
}

// Runs all statements in the text and stops at the first failure; those before it stay in effect
// unless the caller's transaction is rolled back. The copy supplies the terminating NUL that a
// view may lack.
Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    return Error::database(std::move(msg), sqlite3_extended_errcode(db_));
  }
  return ok();
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  // Text holding only spaces or comments compiles without an error but gives no statement. Of
  // several statements, only the first is compiled.
  if (!stmt) return Error::database("empty statement", SQLITE_MISUSE);
  return Statement(db_, stmt);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_shared<StatementCache>();
  const std::string text(sql);
  if (sqlite3_stmt* stmt = cache_->take(text)) return Statement(db_, stmt, cache_);
  auto fresh = VARNICA_TRY(prepare(text));
  // Takes the handle out of fresh, whose destructor would otherwise finalize it, and ties it to
  // the cache.
  return Statement(db_, std::exchange(fresh.stmt_, nullptr), cache_);
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}
int Connection::changes() const {
  return sqlite3_changes(db_);
}
bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(db_) == 0;
}

Result<bool> column_exists(Connection& conn, std::string_view table, std::string_view column) {
  auto n = VARNICA_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2", table, column));
  return n.value_or(0) > 0;
}

// Matches any kind of object, so an index or trigger of that name counts as well as a table.
Result<bool> schema_object_exists(Connection& conn, std::string_view name) {
  auto n = VARNICA_TRY(
      conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1", name));
  return n.value_or(0) > 0;
}

}  // namespace varnica::db
