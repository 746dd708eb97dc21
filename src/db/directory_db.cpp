/*
 * Keeps one connection pool per directory database, opened on first use and shared by later
 * callers. The mutex `mu_` guards the maps and the closed flag and is held only briefly, while a
 * separate lock per id covers slow work on that id's files: opening, setting aside, deleting. An
 * id's lock is taken before `mu_`, never while `mu_` is held. Failed opens are remembered until an
 * open succeeds or the id is forgotten, and closing the cache is final.
 */
#include "db/directory_db.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "db/migrations.hpp"
#include "db/schema_directory.hpp"
#include "platform/file_ops.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <charconv>

namespace varnica::db {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDirectoryDbLogTarget = "varnica_lib::db::directory_db";

// Removes `file` when it exists; false only when it exists and cannot be removed.
Result<bool> remove_if_present(const fs::path& file) {
  // A missing file is no error: fs::remove returns false and leaves `ec` clear. A failed deletion
  // gives an Io error.
  std::error_code ec;
  bool removed = fs::remove(file, ec);
  if (ec) return Error::io(fmt::format("Failed to delete {}: {}", file.string(), ec.message()));
  return removed;
}

// A signed 64-bit decimal: optional sign, one or more ASCII digits, nothing else.
std::optional<std::int64_t> parse_id(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // Checking the digits here also refuses "+-5", which would otherwise lose its plus sign below
  // and be read as -5.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number too large for 64 bits, such as 9223372036854775808, sets `ec` and gives no id.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// A pool on `file` whose schema and migrations are in place; the file is made first when
// `create` is set, else it must exist.
Result<std::shared_ptr<ConnectionPool>> open_and_migrate(const fs::path& file,
                                                         const PoolSettings& settings,
                                                         bool create) {
  if (create) VARNICA_TRY_VOID(create_database_file(file));
  auto pool = VARNICA_TRY(ConnectionPool::create(file, settings));
  auto conn = VARNICA_TRY(pool->get());
  // Schema and migrations run on every open, for existing databases too, so the schema statements
  // must tolerate being run again.
  VARNICA_TRY_VOID(conn->exec(DIRECTORY_SCHEMA));
  VARNICA_TRY_VOID(run_migrations(*conn, DIRECTORY_MIGRATIONS));
  return pool;
}

}  // namespace

DirectoryDbCache::DirectoryDbCache(const fs::path& root, PoolSettings settings)
    : directories_dir_(root / kDirectoriesFolderName), settings_(settings) {
  std::error_code ec;
  // The error code overload keeps the constructor from throwing over a failed creation.
  fs::create_directories(directories_dir_, ec);
}

Result<std::shared_ptr<ConnectionPool>> DirectoryDbCache::get_directory_pool(std::int64_t id) {
  return pool_of(id, false);
}

Result<std::shared_ptr<ConnectionPool>> DirectoryDbCache::create_directory_pool(std::int64_t id) {
  return pool_of(id, true);
}

// The first look needs only `mu_`, so a pool that is already open is returned without waiting on
// the id's lock. Otherwise the temporary hold lives until the inner call has returned, covering
// the whole open.
Result<std::shared_ptr<ConnectionPool>> DirectoryDbCache::pool_of(std::int64_t id, bool create) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return closed_error();
    if (auto it = pools_.find(id); it != pools_.end()) return it->second;
  }
  return pool_of(hold_database(id), create);
}

DirectoryDbCache::DatabaseHold DirectoryDbCache::hold_database(std::int64_t id) {
  return DatabaseHold(id, open_lock_of(id));
}

Result<std::shared_ptr<ConnectionPool>> DirectoryDbCache::get_directory_pool(
    const DatabaseHold& held) {
  return pool_of(held, false);
}

Result<std::shared_ptr<ConnectionPool>> DirectoryDbCache::pool_of(const DatabaseHold& held,
                                                                  bool create) {
  {
    std::lock_guard lock(mu_);  // another caller may have opened it meanwhile
    if (closed_) return closed_error();
    if (auto it = pools_.find(held.id()); it != pools_.end()) return it->second;
  }
  return open_directory_pool(held.id(), create);
}

Result<std::shared_ptr<ConnectionPool>> DirectoryDbCache::open_directory_pool(std::int64_t id,
                                                                              bool create) {
  // Opening runs without `mu_`, so a slow migration does not hold up callers working with other
  // directories. The closed flag therefore has to be checked again afterwards.
  auto opened = open_and_migrate(directory_db_path(directories_dir_, id), settings_, create);
  std::unique_lock lock(mu_);
  if (opened && closed_) {  // closed while this one opened: it must not stay open either
    // The pool is closed after unlocking, as close() also does, to keep that work out of the
    // cache's mutex.
    lock.unlock();
    (*opened)->close();
    return closed_error();
  }
  if (!opened) {
    // A later failure replaces the earlier one, so the newest reason is what known_failure
    // reports.
    failures_.insert_or_assign(id, opened.error());
    return opened.error();
  }
  failures_.erase(id);
  pools_.emplace(id, *opened);
  return *opened;
}

std::optional<Error> DirectoryDbCache::known_failure(std::int64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = failures_.find(id); it != failures_.end()) return it->second;
  return std::nullopt;
}

// Records damage found while using a database, and ignores codes that is_damage does not accept.
// An open pool stays in the map, so the record can exist beside it until forget() clears both.
void DirectoryDbCache::note_damage(std::int64_t id, int sqlite_code) {
  Error damage = Error::database(sqlite3_errstr(sqlite_code), sqlite_code);
  if (!is_damage(damage)) return;
  std::lock_guard lock(mu_);
  failures_.insert_or_assign(id, std::move(damage));
}

// Renames the database and its -wal and -shm files so that none is left under the live name. The
// id's lock is held throughout, and the cached pool is dropped before the first rename. The result
// lists only files that existed.
Result<std::vector<fs::path>> DirectoryDbCache::set_aside_directory_db(
    std::int64_t id, std::chrono::system_clock::time_point now) {
  const auto open_lock = open_lock_of(id);
  std::lock_guard opening(*open_lock);
  forget(id);  // released here, outside the cache's mutex
  const std::string stamp = utc_file_stamp(now);
  std::vector<fs::path> moved;
  const fs::path db = directory_db_path(directories_dir_, id);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = db;
    file += suffix;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone is moved as well.
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    // Never over an older set-aside copy: a second one within the same second is numbered.
    for (int n = 0;; ++n) {
      // For id 12 the log file becomes 12.db-wal.damaged-<stamp>.bak, and if that name is taken,
      // the next try ends in -1.bak. Each of the three files finds its own number.
      fs::path target = file;
      target += n == 0 ? fmt::format(".damaged-{}.bak", stamp)
                       : fmt::format(".damaged-{}-{}.bak", stamp, n);
      auto renamed = platform::rename_no_replace(file, target);
      if (renamed) {
        moved.push_back(target);
        break;
      }
      if (renamed.error().kind != platform::MoveFailure::TargetExists) {
        return Error::io(
            fmt::format("Failed to set aside {}: {}", file.string(), renamed.error().message));
      }
    }
  }
  log_warn(kDirectoryDbLogTarget,
           fmt::format("[DirectoryDB] Set aside the damaged database of directory {}", id));
  return moved;
}

// Returns the pool instead of destroying it here, so that the last reference is released after
// `mu_` has been unlocked.
std::shared_ptr<ConnectionPool> DirectoryDbCache::forget(std::int64_t id) {
  std::lock_guard lock(mu_);
  failures_.erase(id);
  auto it = pools_.find(id);
  if (it == pools_.end()) return nullptr;
  auto pool = std::move(it->second);
  pools_.erase(it);
  return pool;
}

// Creates the id's lock on first request. The returned shared_ptr lets the caller lock it after
// `mu_` is released, which keeps the lock order.
std::shared_ptr<std::mutex> DirectoryDbCache::open_lock_of(std::int64_t id) {
  std::lock_guard lock(mu_);
  auto& slot = open_locks_[id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<std::shared_ptr<ConnectionPool>> DirectoryDbCache::get_existing_directory_pool(
    std::int64_t id) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return closed_error();
    if (auto it = pools_.find(id); it != pools_.end()) return it->second;
  }
  // No database is reported as success with a null pool, so callers must test the pointer as well
  // as the result. The call below passes create as false, so a file deleted in between is not made
  // anew.
  if (!directory_db_exists(directories_dir_, id)) return std::shared_ptr<ConnectionPool>();
  return get_directory_pool(id);
}

Result<void> DirectoryDbCache::delete_directory_db(std::int64_t id) {
  const auto open_lock = open_lock_of(id);
  std::lock_guard opening(*open_lock);  // an open in flight finishes first
  forget(id);  // idle connections close now unless someone still holds the pool
  return remove_database_files(id);
}

Result<void> DirectoryDbCache::delete_unused_directory_db(std::int64_t id) {
  return delete_unused_directory_db(hold_database(id));
}

// Deletes only when the cache holds the sole reference to the pool. The caller's hold must cover
// the id, since this overload takes no id lock itself.
Result<void> DirectoryDbCache::delete_unused_directory_db(const DatabaseHold& held) {
  const std::int64_t id = held.id();
  std::shared_ptr<ConnectionPool> forgotten;
  {
    std::lock_guard lock(mu_);
    if (auto it = pools_.find(id); it != pools_.end()) {
      // Pools are handed out from the map under `mu_`, so a count of 1 seen here cannot be raised
      // by another cache call before the entry is erased.
      if (it->second.use_count() > 1) return Error::other("database is in use");
      forgotten = std::move(it->second);
      pools_.erase(it);
    }
  }
  // Drops the last reference before the files are removed, and outside `mu_`.
  forgotten.reset();
  return remove_database_files(id);
}

Result<void> DirectoryDbCache::remove_database_files(std::int64_t id) {
  fs::path db = directory_db_path(directories_dir_, id);
  // An error here returns at once and leaves the -wal and -shm files alone; a missing database
  // file does not stop their removal.
  if (VARNICA_TRY(remove_if_present(db))) {
    log_info(kDirectoryDbLogTarget,
             fmt::format("[DirectoryDB] Deleted database for directory {}", id));
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path sidecar = db;
    sidecar += suffix;
    VARNICA_TRY(remove_if_present(sidecar));
  }
  return ok();
}

// Gives a snapshot. While a caller keeps it, the extra references make delete_unused_directory_db
// refuse those databases.
std::vector<std::shared_ptr<ConnectionPool>> DirectoryDbCache::open_pools() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<ConnectionPool>> out;
  for (const auto& [id, pool] : pools_) out.push_back(pool);
  return out;
}

// Setting the flag and emptying the map under one lock leaves no gap: an open that finished
// earlier is in `closing`, and one still running sees the flag and closes its own pool.
void DirectoryDbCache::close() {
  std::map<std::int64_t, std::shared_ptr<ConnectionPool>> closing;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closing.swap(pools_);
  }
  for (const auto& [id, pool] : closing) pool->close();
}

// Reads only the folder path and takes no lock, so it can be called while `mu_` is held.
Error DirectoryDbCache::closed_error() const {
  return Error::pool(
      fmt::format("Directory databases of {} are closed", directories_dir_.parent_path().string()));
}

fs::path directory_db_path(const fs::path& directories_dir, std::int64_t id) {
  return directories_dir / fmt::format("{}.db", id);
}

// Collects the ids of files named like 12.db. Names such as 12.db-wal or a set-aside .bak copy
// fail the extension test, and a stem that is no number is skipped. An unreadable folder gives an
// empty list, and an error midway gives the ids found so far.
std::vector<std::int64_t> list_directory_db_ids(const fs::path& directories_dir) {
  std::vector<std::int64_t> ids;
  std::error_code ec;
  fs::directory_iterator it(directories_dir, ec), end;
  if (ec) return ids;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;  // no extension, or all stem
    if (std::string_view(name).substr(dot + 1) != "db") continue;
    if (auto id = parse_id(std::string_view(name).substr(0, dot))) ids.push_back(*id);
  }
  return ids;
}

bool directory_db_exists(const fs::path& directories_dir, std::int64_t id) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(directory_db_path(directories_dir, id), ec));
}

}  // namespace varnica::db
