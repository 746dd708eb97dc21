// Connection pools of SQLite databases: one pool per database file, handing each connection
// to one holder at a time. A pool is shared through std::shared_ptr and every member
// function may be called from any thread. One process-wide maintenance thread closes
// connections past their lifetime or idle timeout and tops pools up to their minimum.
#pragma once
#include "core/result.hpp"
#include "db/sqlite.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::db {

// The set-up batch run on every new connection of every pool.
inline constexpr std::string_view CONNECTION_PRAGMAS =
    "PRAGMA busy_timeout = 60000; PRAGMA journal_mode = WAL; PRAGMA cache_size = -64000; "
    "PRAGMA synchronous = NORMAL; PRAGMA mmap_size = 0; PRAGMA foreign_keys = ON;";

// Prepares each connection a pool opens.
struct PragmaCustomizer {
  // Runs CONNECTION_PRAGMAS; the first failing statement's error stops the batch.
  static Result<void> on_acquire(Connection& conn);
};

// The text of the error a check-out gives when no connection came in time; ": " and the
// last connection failure's text follow it when there was one.
inline constexpr std::string_view kPoolTimeoutMessage = "timed out waiting for connection";

struct PoolSettings {
  std::size_t max_size = 10;
  std::size_t min_idle = 0;
  std::chrono::milliseconds connection_timeout{30'000};  // longest wait for a connection
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds idle_timeout{600'000};  // idle connections above min_idle close
  std::chrono::milliseconds reaping_interval{30'000};
  std::chrono::milliseconds retry_delay{200};  // first pause after a failed open; doubles
  bool test_on_check_out = true;
  // Idle connections give back their page cache beyond a small part, so a library of many
  // databases does not hold a full cache for every connection it ever opened.
  bool release_memory_when_idle = false;

  // A library's main database: 10 connections, one kept idle.
  static PoolSettings main();
  // A watched directory's database: 5 connections, none kept idle, no cache while idle.
  static PoolSettings directory();
};

class ConnectionPool;

// A checked-out connection; it goes back to its pool when this handle is destroyed (a
// connection left inside a transaction is rolled back first). Holds its pool alive.
// Movable, not copyable; use from one thread at a time.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return conn_; }
  Connection* operator->() { return &conn_; }
  Connection& get() { return conn_; }

 private:
  friend class ConnectionPool;
  PooledConnection(std::shared_ptr<ConnectionPool> pool, Connection conn,
                   std::chrono::steady_clock::time_point created)
      : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
  void release();

  std::shared_ptr<ConnectionPool> pool_;
  Connection conn_;
  std::chrono::steady_clock::time_point created_;
};

// Whether the error says the file is damaged or is no database at all.
bool is_damage(const Error& error);

// Whether a failed open is one that waiting cannot cure: a file that is no database, a
// damaged one, or one that cannot be opened at all (a folder in its place, say). Retrying
// it to the connection timeout would stall every caller that reaches that database; locks
// are busy_timeout's business.
bool is_lasting_open_failure(const Error& error);

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  // Builds a pool on `file`. When settings.min_idle > 0 the pool is handed out only after
  // that many connections are open and set up; failing that within the connection timeout
  // gives the time-out error (kind Pool). Without a minimum it returns at once and the
  // first connection is made on the first check-out. A pool never creates its file
  // (create_database_file does, beforehand): a file gone from under a pool, as with a drive
  // unplugged, fails new connections at once instead of starting an empty database there.
  static Result<std::shared_ptr<ConnectionPool>> create(std::filesystem::path file,
                                                        PoolSettings settings);

  // A connection for the caller's exclusive use, or after the connection timeout the
  // time-out error (kind Pool). Failed opens are logged at error level and retried, but a
  // file that is no database, is damaged or cannot be opened gives that error at once.
  Result<PooledConnection> get();

  // The last step of a clean stop: copies the write-ahead log into the database file, empties
  // it, and then holds the write lock until the process ends, so that no write still under
  // way refills the log (an unfinished write waits and is lost with the process, as it would
  // be uncommitted anyway). Writers that keep the log busy through the stop's short waits
  // leave it in place, an error here; SQLite still reads it, so nothing is lost either way.
  Result<void> checkpoint_for_exit();

  // Ends the pool for good: idle connections close now, a checked-out one when it comes
  // back, and every later check-out fails with "{file} is closed". For a database whose
  // library is unmounted, so that none of its files stays open.
  void close();

  struct State {
    std::size_t connections;  // open, idle or checked out
    std::size_t idle;
  };
  State state() const;
  const std::filesystem::path& path() const { return file_; }
  const PoolSettings& settings() const { return settings_; }

  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

 private:
  ConnectionPool(std::filesystem::path file, PoolSettings settings)
      : file_(std::move(file)), settings_(settings) {}
  friend class PooledConnection;
  friend class PoolMaintenance;
  using TimePoint = std::chrono::steady_clock::time_point;
  struct IdleConnection {
    Connection conn;
    TimePoint created;
    TimePoint idle_since;
  };

  Result<PooledConnection> checkout(TimePoint deadline);
  // Opens and sets up one connection outside the lock; records and logs a failure.
  Result<Connection> open_connection();
  void give_back(Connection conn, TimePoint created);
  // Closes expired idle connections and opens up to min_idle; run by the maintenance thread.
  void maintain();
  Error timeout_error() const;  // caller holds mu_

  const std::filesystem::path file_;
  const PoolSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IdleConnection> idle_;      // most recently returned at the back
  std::size_t total_ = 0;                // open connections plus those being opened
  std::optional<Error> last_error_;      // of the last failed open, cleared by a good one
  std::optional<Connection> exit_lock_;  // holds the write lock after checkpoint_for_exit
  bool closed_ = false;
};

}  // namespace varnica::db
