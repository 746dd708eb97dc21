#include "db/write_generation.hpp"

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace varnica::db {
namespace {

// The page count of SQLite's own automatic checkpoint.
constexpr int kCheckpointPages = 1000;

// Counters live for the life of the process (one per database file ever opened). Looked up
// under a shared lock: the parallel reads of a list request each take their file's counter.
std::atomic<std::uint64_t>* counter_of(sqlite3* db) {
  static std::shared_mutex mu;
  static std::map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>, std::less<>> counters;
  const char* name = sqlite3_db_filename(db, "main");
  const std::string_view key = name ? name : "";
  {
    std::shared_lock lock(mu);
    if (const auto it = counters.find(key); it != counters.end()) return it->second.get();
  }
  std::lock_guard lock(mu);
  auto& slot = counters[std::string(key)];
  if (!slot) slot = std::make_unique<std::atomic<std::uint64_t>>(0);
  return slot.get();
}

int on_commit(void* counter) {
  static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1);
  return 0;  // let the commit go on
}

// Runs once the commit is in the WAL: a reader that took the counter before it now sees a
// different value.
int on_wal_commit(void* counter, sqlite3* db, const char* schema, int pages) {
  static_cast<std::atomic<std::uint64_t>*>(counter)->fetch_add(1);
  if (pages >= kCheckpointPages) sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

void track_writes(sqlite3* db) {
  auto* counter = counter_of(db);
  sqlite3_commit_hook(db, on_commit, counter);
  sqlite3_wal_hook(db, on_wal_commit, counter);
}

std::uint64_t write_generation(sqlite3* db) { return counter_of(db)->load(); }

}  // namespace varnica::db
