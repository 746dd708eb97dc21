// A process-wide write counter per database file: every connection this process opens bumps
// the counter of its file when it commits a write, so a value computed from a database can be
// kept for as long as the counter reads the same. Safe to call from any thread.
#pragma once
#include <cstdint>

struct sqlite3;

namespace varnica::db {

// Installs the commit and WAL hooks that bump the counter of the connection's main file.
// The WAL hook also runs the automatic checkpoint it takes the place of (every 1000 pages).
void track_writes(sqlite3* db);

// The counter of the connection's main file. It changes after every write committed through
// any tracked connection to that file; a value read before a commit differs from one read
// after it.
std::uint64_t write_generation(sqlite3* db);

}  // namespace varnica::db
