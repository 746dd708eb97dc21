// A thin RAII layer over the SQLite C API. A Connection is used by one thread at a time
// (connections are opened without SQLite's own mutex; the pool hands each to one holder).
// Every failure is an Error of kind Database carrying sqlite3_errmsg and the extended code.
#pragma once
#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace varnica::db {

class StatementCache;

using Blob = std::vector<std::uint8_t>;

// True for SQLITE_BUSY and SQLITE_LOCKED failures (any extended code).
bool is_busy(const Error& e);

// The error of a query that must give a row and gave none ("Query returned no rows").
Error no_rows_error();
bool is_no_rows(const Error& e);

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in SQL's ?1.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const Blob& value);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances; true when a row is ready, false when done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Result<void> run();
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  bool is_text(int col) const;
  bool is_integer(int col) const;
  std::int64_t get_int64(int col) const;
  double get_double(int col) const;
  std::string get_text(int col) const;
  Blob get_blob(int col) const;
  std::optional<std::int64_t> get_opt_int64(int col) const;
  std::optional<double> get_opt_double(int col) const;
  std::optional<std::string> get_opt_text(int col) const;
  // SQLite's storage class of the column in the current row (SQLITE_INTEGER, ...).
  int column_type(int col) const;
  std::string column_name(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache = nullptr)
      : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
  Error last_error() const;
  // Finalizes the statement, or resets it into its connection's cache.
  void release();
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // set for a statement of prepare_cached
};

// The start of the error a database file that is not there gives open_existing.
inline constexpr std::string_view kDatabaseFileMissing = "Database file is unavailable: ";

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Read-write, created when missing, URI names allowed, no connection mutex.
  static Result<Connection> open(const std::filesystem::path& file);
  // As open, but never creates the file: a missing one fails with SQLITE_CANTOPEN and the
  // text kDatabaseFileMissing followed by the path.
  static Result<Connection> open_existing(const std::filesystem::path& file);
  static Result<Connection> open_read_only(const std::filesystem::path& file);

  // Runs a batch of statements separated by ";"; stops at the first failure.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // prepare for a text this connection runs again and again: the statement is reset (its
  // bindings cleared) when its handle goes and the next prepare_cached of the same text takes
  // it up instead of compiling the text anew. A text whose statement is held meanwhile is
  // compiled again. The connection keeps the kCachedStatements texts used last.
  Result<Statement> prepare_cached(std::string_view sql);
  static constexpr std::size_t kCachedStatements = 24;

  // Prepares, binds and runs one statement; gives the number of changed rows.
  template <class... Args>
  Result<int> execute(std::string_view sql, const Args&... args) {
    auto st = VARNICA_TRY(prepare(sql));
    st.bind_all(args...);
    VARNICA_TRY_VOID(st.run());
    return changes();
  }

  // The first column of the first row, or nothing when there is no row.
  template <class T, class... Args>
  Result<std::optional<T>> query_value(std::string_view sql, const Args&... args) {
    auto st = VARNICA_TRY(prepare(sql));
    st.bind_all(args...);
    if (!VARNICA_TRY(st.step())) return std::optional<T>{};
    if (st.is_null(0)) return std::optional<T>{};
    if constexpr (std::is_same_v<T, std::string>) {
      return std::optional<T>(st.get_text(0));
    } else if constexpr (std::is_floating_point_v<T>) {
      return std::optional<T>(static_cast<T>(st.get_double(0)));
    } else {
      return std::optional<T>(static_cast<T>(st.get_int64(0)));
    }
  }

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }
  bool is_open() const { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static Result<Connection> open_with_flags(const std::filesystem::path& file, int flags);
  Error last_error() const;
  void close();
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // made by the first prepare_cached
};

// Makes an empty database at `file` unless one is there. Databases are created only this
// way, when their library or folder is made; pools and every later open take existing files.
Result<void> create_database_file(const std::filesystem::path& file);

// True when `table` has a column named `column` (through pragma_table_info).
Result<bool> column_exists(Connection& conn, std::string_view table, std::string_view column);
// True when a table, index, view or trigger of that name exists.
Result<bool> schema_object_exists(Connection& conn, std::string_view name);

}  // namespace varnica::db
