// Start-up mounting of the libraries recorded with auto_mount = 1 in the primary database's
// `mounted_libraries`. Blocking (database and file work); run it on the blocking pool.
#pragma once
#include "core/result.hpp"

namespace varnica::app {

struct AppState;

// Opens and registers every auto-mount library, in `mount_order`, and stamps its
// `last_mounted_at`. Fails only when the list cannot be read (no connection, or the query
// cannot be prepared); a library that is missing or cannot be opened is skipped with a Warn
// line and the others are still mounted.
Result<void> auto_mount_libraries(AppState& state);

}  // namespace varnica::app
