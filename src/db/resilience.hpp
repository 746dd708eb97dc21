// The start-up integrity probe of the main database: a read-only quick_check, repeated once
// after a pause, and when damage is confirmed the -wal and -shm files are moved aside so
// SQLite starts again from the main file alone. Call before any pool opens the file; it
// blocks the calling thread for the pause.
#pragma once
#include "core/clock.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"

#include <chrono>
#include <filesystem>

namespace varnica::db {

enum class QuickCheckOutcome { Healthy, Damaged, Inconclusive };

// An existing database opened read-only (URI names allowed, no connection mutex); creates
// nothing.
Result<Connection> open_database_read_only(const std::filesystem::path& file);

// "PRAGMA quick_check": Healthy for "ok", Damaged for any other report or a corrupt /
// not-a-database failure, Inconclusive for any other failure (busy, locked, I/O...).
QuickCheckOutcome run_quick_check(Connection& conn);

// Moves `file`-wal and `file`-shm (the ".db" extension made "db-wal", "db-shm") to
// "<name>.<kind>.damaged-<UTC %Y%m%dT%H%M%SZ>.bak" beside it, when present. True when at
// least one was moved. The main file is never touched.
bool quarantine_sidecar_files(const std::filesystem::path& file,
                              const Clock& clock = Clock::system());

// Probes `file`, and again after `pause` when the first probe finds damage; quarantines
// the sidecars when both do. True when a sidecar was moved. Reports the rest to the log.
bool check_main_database(const std::filesystem::path& file,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(250),
                         const Clock& clock = Clock::system());

}  // namespace varnica::db
