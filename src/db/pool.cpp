#include "db/pool.hpp"

#include "core/log.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace varnica::db {
namespace {
constexpr std::string_view kPoolLogTarget = "varnica_lib::db::pool";
using SteadyClock = std::chrono::steady_clock;

// What an idle connection of a pool that releases memory may keep of its page cache: the
// pages a repeated list request reads again (the upper levels of a few b-trees) stay, the
// many a scan read go back.
constexpr int kIdleCacheBytes = 256 * 1024;

void trim_idle_cache(Connection& conn) {
  int used = 0, highest = 0;
  if (sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) !=
          SQLITE_OK ||
      used > kIdleCacheBytes)
    sqlite3_db_release_memory(conn.handle());
}

// The check-out test; its statement is compiled once per connection.
bool answers(Connection& conn) {
  auto st = conn.prepare_cached("SELECT 1");
  if (!st) return false;
  const auto row = st->step();
  return row && *row;
}

}  // namespace

Result<void> PragmaCustomizer::on_acquire(Connection& conn) {
  return conn.exec(CONNECTION_PRAGMAS);
}

PoolSettings PoolSettings::main() {
  PoolSettings s;
  s.max_size = 10;
  s.min_idle = 1;
  return s;
}

PoolSettings PoolSettings::directory() {
  PoolSettings s;
  s.max_size = 5;
  s.min_idle = 0;
  s.release_memory_when_idle = true;
  return s;
}

// The one background thread that maintains every pool at its reaping interval. Pools are
// held weakly, so a pool nobody uses any more simply drops out.
class PoolMaintenance {
 public:
  static PoolMaintenance& instance() {
    static PoolMaintenance maintenance;
    return maintenance;
  }

  void add(const std::shared_ptr<ConnectionPool>& pool) {
    std::lock_guard lock(mu_);
    auto interval = std::max(pool->settings().reaping_interval, std::chrono::milliseconds(1));
    entries_.push_back({pool, interval, SteadyClock::now() + interval});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
  }

  ~PoolMaintenance() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    std::weak_ptr<ConnectionPool> pool;
    std::chrono::milliseconds interval;
    SteadyClock::time_point next_due;
  };

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto next =
          std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.next_due < b.next_due;
          })->next_due;
      if (cv_.wait_until(lock, next) != std::cv_status::timeout) continue;

      std::vector<std::shared_ptr<ConnectionPool>> due;
      auto now = SteadyClock::now();
      std::erase_if(entries_, [&](Entry& e) {
        if (e.next_due > now) return false;
        auto pool = e.pool.lock();
        if (!pool) return true;
        e.next_due = now + e.interval;
        due.push_back(std::move(pool));
        return false;
      });
      lock.unlock();
      for (auto& pool : due) pool->maintain();
      due.clear();  // the last handle of a pool may go here, outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  bool stop_ = false;
  std::thread thread_;
};

bool is_damage(const Error& error) {
  const int primary = error.code & 0xff;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool is_lasting_open_failure(const Error& error) {
  return is_damage(error) || (error.code & 0xff) == SQLITE_CANTOPEN;
}

// ---- PooledConnection ----

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    created_ = o.created_;
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  release();
}

void PooledConnection::release() {
  if (!pool_) return;
  auto pool = std::move(pool_);
  pool->give_back(std::move(conn_), created_);
}

// ---- ConnectionPool ----

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::create(std::filesystem::path file,
                                                               PoolSettings settings) {
  std::shared_ptr<ConnectionPool> pool(new ConnectionPool(std::move(file), settings));
  if (settings.min_idle > 0) {
    // Hold the minimum at once so each check-out opens a new connection; dropping the
    // handles leaves them idle.
    auto deadline = SteadyClock::now() + settings.connection_timeout;
    std::vector<PooledConnection> held;
    for (std::size_t i = 0; i < std::min(settings.min_idle, settings.max_size); ++i) {
      held.push_back(VARNICA_TRY(pool->checkout(deadline)));
    }
  }
  PoolMaintenance::instance().add(pool);
  return pool;
}

Result<PooledConnection> ConnectionPool::get() {
  return checkout(SteadyClock::now() + settings_.connection_timeout);
}

Result<void> ConnectionPool::checkpoint_for_exit() {
  // A connection of its own: the pool's may all be taken by writers that are still busy.
  auto conn = VARNICA_TRY(Connection::open_existing(file_));
  // Short waits: a writer holding this database while it waits for another one must not
  // hold the stop for the full busy timeout.
  VARNICA_TRY_VOID(conn.exec("PRAGMA busy_timeout = 2000"));
  std::filesystem::path log = file_;
  log += "-wal";
  for (int attempt = 0; attempt < 5; ++attempt) {
    VARNICA_TRY_VOID(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    VARNICA_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
    std::error_code ec;
    const auto left = std::filesystem::file_size(log, ec);
    if (ec || left == 0) {  // no log, or an empty one: the file is whole and stays so
      std::lock_guard lock(mu_);
      exit_lock_ = std::move(conn);
      return ok();
    }
    VARNICA_TRY_VOID(conn.exec("ROLLBACK"));  // a writer got in between: once more
  }
  return Error::other("writers kept refilling the write-ahead log");
}

void ConnectionPool::close() {
  std::deque<IdleConnection> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    total_ -= idle_.size();
    closing.swap(idle_);
  }
  cv_.notify_all();  // waiting check-outs fail now
  // The idle connections close here, outside the lock.
}

ConnectionPool::State ConnectionPool::state() const {
  std::lock_guard lock(mu_);
  return {total_, idle_.size()};
}

Error ConnectionPool::timeout_error() const {
  if (!last_error_) return Error::pool(std::string(kPoolTimeoutMessage));
  Error error = Error::pool(fmt::format("{}: {}", kPoolTimeoutMessage, last_error_->message));
  error.code = last_error_->code;  // so a caller can tell a damaged file from a busy pool
  return error;
}

Result<Connection> ConnectionPool::open_connection() {
  auto conn = Connection::open_existing(file_);
  Result<void> setup = conn ? PragmaCustomizer::on_acquire(*conn) : Result<void>(conn.error());
  if (setup) {
    std::lock_guard lock(mu_);
    last_error_.reset();
    return std::move(*conn);
  }
  log_error(kPoolLogTarget, fmt::format("[Pool] Failed to open a connection to {}: {}",
                                        file_.string(), setup.error().message));
  std::lock_guard lock(mu_);
  last_error_ = setup.error();
  return setup.error();
}

Result<PooledConnection> ConnectionPool::checkout(TimePoint deadline) {
  std::unique_lock lock(mu_);
  auto retry_delay = settings_.retry_delay;
  while (true) {
    if (closed_) return Error::pool(fmt::format("{} is closed", file_.string()));
    while (!idle_.empty()) {
      IdleConnection candidate = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      bool usable = SteadyClock::now() - candidate.created < settings_.max_lifetime &&
                    (!settings_.test_on_check_out || answers(candidate.conn));
      if (usable)
        return PooledConnection(shared_from_this(), std::move(candidate.conn), candidate.created);
      candidate = {};  // closes the connection outside the lock
      lock.lock();
      --total_;
      cv_.notify_one();
    }

    auto now = SteadyClock::now();
    if (now >= deadline) return timeout_error();

    if (total_ < settings_.max_size) {
      ++total_;
      lock.unlock();
      auto conn = open_connection();
      if (conn) return PooledConnection(shared_from_this(), std::move(*conn), SteadyClock::now());
      lock.lock();
      --total_;
      cv_.notify_one();
      if (is_lasting_open_failure(conn.error())) return timeout_error();
      // Pause before the next attempt, but take a connection someone returns meanwhile.
      cv_.wait_until(lock, std::min(SteadyClock::now() + retry_delay, deadline));
      retry_delay *= 2;
      continue;
    }
    cv_.wait_until(lock, deadline);
  }
}

void ConnectionPool::give_back(Connection conn, TimePoint created) {
  // A transaction left open would hold its locks against every other connection.
  bool usable = !conn.in_transaction() || (conn.exec("ROLLBACK") && !conn.in_transaction());
  usable = usable && SteadyClock::now() - created < settings_.max_lifetime;
  if (usable && settings_.release_memory_when_idle) trim_idle_cache(conn);
  {
    std::lock_guard lock(mu_);
    if (usable && !closed_) {
      idle_.push_back({std::move(conn), created, SteadyClock::now()});
    } else {
      --total_;
    }
  }
  cv_.notify_one();
  // An unusable connection closes here, outside the lock.
}

void ConnectionPool::maintain() {
  std::vector<IdleConnection> expired;
  {
    std::lock_guard lock(mu_);
    auto now = SteadyClock::now();
    std::size_t kept_idle = idle_.size();
    // The front holds the connections idle longest.
    for (auto it = idle_.begin(); it != idle_.end();) {
      bool too_old = now - it->created >= settings_.max_lifetime;
      bool idle_too_long =
          kept_idle > settings_.min_idle && now - it->idle_since >= settings_.idle_timeout;
      if (too_old || idle_too_long) {
        expired.push_back(std::move(*it));
        it = idle_.erase(it);
        --total_;
        --kept_idle;
      } else {
        ++it;
      }
    }
  }
  expired.clear();
  cv_.notify_all();

  // Top up to the minimum; a failure waits for the next round.
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || idle_.size() >= settings_.min_idle || total_ >= settings_.max_size) return;
      ++total_;
    }
    auto conn = open_connection();
    if (conn) {
      give_back(std::move(*conn), SteadyClock::now());
    } else {
      std::lock_guard lock(mu_);
      --total_;
      return;
    }
  }
}

}  // namespace varnica::db
