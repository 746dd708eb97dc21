// The per-directory databases of one library: directories/<id>.db, made when their folder is
// added, opened and migrated on first use and their pools kept for the life of the library. All
// members are safe to call from any thread (from blocking jobs: opening a new database waits on
// disk).
#pragma once
#include "core/result.hpp"
#include "db/pool.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::db {

// The folder of a library root that holds its directory databases.
inline constexpr std::string_view kDirectoriesFolderName = "directories";

class DirectoryDbCache {
 public:
  // Directory `id`'s database held still: opening (and so creating) and deleting it wait
  // until the hold is dropped, so a caller can decide from the main database whether the
  // folder has a database and open or delete it as one step. Not re-entrant: a holder opens
  // and deletes through the overloads that take the hold.
  class DatabaseHold {
   public:
    std::int64_t id() const { return id_; }

   private:
    friend class DirectoryDbCache;
    DatabaseHold(std::int64_t id, std::shared_ptr<std::mutex> mutex)
        : id_(id), mutex_(std::move(mutex)), lock_(*mutex_) {}
    std::int64_t id_;
    std::shared_ptr<std::mutex> mutex_;
    std::unique_lock<std::mutex> lock_;
  };
  DatabaseHold hold_database(std::int64_t id);

  // The cache of the library at `root`: creates root/directories (a failure is ignored
  // here and surfaces when a database is opened). `settings` are those of every pool.
  explicit DirectoryDbCache(const std::filesystem::path& root,
                            PoolSettings settings = PoolSettings::directory());
  DirectoryDbCache(const DirectoryDbCache&) = delete;
  DirectoryDbCache& operator=(const DirectoryDbCache&) = delete;

  // The pool of directory `id`'s database. The first call for an id (per cache) opens the
  // file, runs DIRECTORY_SCHEMA and DIRECTORY_MIGRATIONS, and caches the pool; later calls
  // give the cached pool. A missing file is an error (kDatabaseFileMissing): it is never
  // created here. A failure caches nothing. Each new database is opened and migrated once,
  // under a lock of its own id: a slow or damaged file never holds up callers of the other
  // directories.
  Result<std::shared_ptr<ConnectionPool>> get_directory_pool(std::int64_t id);
  // get_directory_pool for the holder of the id's database.
  Result<std::shared_ptr<ConnectionPool>> get_directory_pool(const DatabaseHold& held);

  // get_directory_pool that first makes the database when it is missing: for a folder being
  // added, or one whose damaged database was set aside to be rebuilt.
  Result<std::shared_ptr<ConnectionPool>> create_directory_pool(std::int64_t id);

  // get_directory_pool for a database that already exists (cached, or <id>.db on disk);
  // a null pool when there is none. Never creates a database file, so ids that come from
  // a client or a sweep cannot litter the folder.
  Result<std::shared_ptr<ConnectionPool>> get_existing_directory_pool(std::int64_t id);

  // Forgets the cached pool (handles given out keep working) and deletes <id>.db, then its
  // -wal and -shm files, each when present. Logs once when the database file was deleted.
  // Stops at the first file it cannot delete with an Io error.
  Result<void> delete_directory_db(std::int64_t id);

  // As delete_directory_db, but only when nothing outside the cache holds the database's
  // pool (a handle or a checked-out connection): a file still open elsewhere is kept, and
  // the error's text is "database is in use". A database not in the cache is deleted.
  Result<void> delete_unused_directory_db(std::int64_t id);
  // delete_unused_directory_db for the holder of the id's database.
  Result<void> delete_unused_directory_db(const DatabaseHold& held);

  // What makes directory `id`'s database unusable, when something does: the error of its
  // last failed open if none has succeeded since, or damage a read of it came upon
  // (note_damage). Forgotten when the database is deleted or set aside.
  std::optional<Error> known_failure(std::int64_t id);
  // Records damage that a read of directory `id`'s database met (a SQLite result code of a
  // damaged file or of no database); other failures are passing and are not recorded.
  void note_damage(std::int64_t id, int sqlite_code);

  // Renames a damaged <id>.db and its -wal and -shm files, each when present, to
  // "<name>.damaged-<stamp>.bak" beside them, so nothing is lost and create_directory_pool starts a
  // fresh database. Forgets the cached pool. Gives the new paths.
  Result<std::vector<std::filesystem::path>> set_aside_directory_db(
      std::int64_t id, std::chrono::system_clock::time_point now);

  const std::filesystem::path& directories_dir() const { return directories_dir_; }

  // The pools opened so far.
  std::vector<std::shared_ptr<ConnectionPool>> open_pools();

  // Closes every pool (ConnectionPool::close) and opens none again: later requests for a
  // pool fail with "Directory databases of {root} are closed".
  void close();

 private:
  // Deletes <id>.db, then its -wal and -shm files, each when present.
  Result<void> remove_database_files(std::int64_t id);
  Result<std::shared_ptr<ConnectionPool>> pool_of(std::int64_t id, bool create);
  Result<std::shared_ptr<ConnectionPool>> pool_of(const DatabaseHold& held, bool create);
  // Opens (making it first when `create`), migrates and caches directory `id`'s pool; the
  // caller holds the id's open lock.
  Result<std::shared_ptr<ConnectionPool>> open_directory_pool(std::int64_t id, bool create);
  // Drops the cached pool and any known failure of directory `id`; gives the pool, to be
  // released outside the cache's mutex.
  std::shared_ptr<ConnectionPool> forget(std::int64_t id);
  Error closed_error() const;
  // The lock that serialises opening and deleting directory `id`'s database.
  std::shared_ptr<std::mutex> open_lock_of(std::int64_t id);

  const std::filesystem::path directories_dir_;
  const PoolSettings settings_;
  std::mutex mu_;  // over the two maps only, never held while a file is opened
  std::map<std::int64_t, std::shared_ptr<ConnectionPool>> pools_;
  std::map<std::int64_t, std::shared_ptr<std::mutex>> open_locks_;
  std::map<std::int64_t, Error> failures_;
  bool closed_ = false;
};

// `directories_dir`/<id>.db (a negative id keeps its minus sign).
std::filesystem::path directory_db_path(const std::filesystem::path& directories_dir,
                                        std::int64_t id);

// The ids of the files named "<signed 64-bit decimal>.db" in the folder, in listing order.
// Never fails: an unreadable folder gives an empty list, unreadable entries are skipped.
std::vector<std::int64_t> list_directory_db_ids(const std::filesystem::path& directories_dir);

// Whether anything exists under the name <id>.db in the folder.
bool directory_db_exists(const std::filesystem::path& directories_dir, std::int64_t id);

}  // namespace varnica::db
