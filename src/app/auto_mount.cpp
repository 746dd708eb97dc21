/*
 * Reads the list of libraries to mount from the primary database, then opens and registers them
 * one by one. Each row is handled on its own, so a failure costs only that library. The primary
 * library must be registered beforehand, since its pool is used unchecked.
 */
#include "app/auto_mount.hpp"

#include "app/state.hpp"
#include "core/log.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAutoMountLogTarget = "varnica_lib::server::state";

struct MountRow {
  std::string uuid;
  std::string name;
  std::string path;
};

// The whole list, read before anything is mounted so that no pooled connection is held
// while libraries open.
Result<std::vector<MountRow>> read_auto_mount_rows(db::ConnectionPool& pool) {
  auto conn = VARNICA_TRY(pool.get());
  auto stmt = VARNICA_TRY(conn->prepare(
      "SELECT uuid, name, path FROM mounted_libraries WHERE auto_mount = 1 ORDER BY mount_order"));
  std::vector<MountRow> rows;
  for (;;) {
    auto row = stmt.step();
    // A failed step ends the list like the last row does; the rows already read are still mounted.
    if (!row || !*row) break;
    auto uuid = stmt.get_opt_text(0);
    auto name = stmt.get_opt_text(1);
    auto path = stmt.get_opt_text(2);
    // A row with a NULL in one of the three columns is left out silently.
    if (uuid && name && path)
      rows.push_back({std::move(*uuid), std::move(*name), std::move(*path)});
  }
  return rows;
}

// The error_code form makes an unreachable path answer false instead of throwing.
bool has_main_database(const fs::path& root) {
  std::error_code ec;
  return fs::is_regular_file(root / db::kMainDatabaseFileName, ec);
}

}  // namespace

Result<void> auto_mount_libraries(AppState& state) {
  auto& primary_pool = *state.libraries.primary()->pool;
  const auto rows = VARNICA_TRY(read_auto_mount_rows(primary_pool));
  for (const auto& row : rows) {
    if (!has_main_database(row.path)) {
      log_warn(
          kAutoMountLogTarget,
          fmt::format("[Libraries] Skipping auto-mount for '{}' at {}: library.db is unavailable",
                      row.name, row.path));
      continue;
    }
    auto library = db::open_library(row.path, row.name);
    if (!library) {
      log_warn(kAutoMountLogTarget,
               fmt::format("[Libraries] Failed to auto-mount library '{}' at {}: {}", row.name,
                           row.path, library.error().message));
      continue;
    }
    // A mismatch only warns, and mounting goes on. The comparison has to come before the library
    // is moved into the registry below.
    if ((*library)->uuid != row.uuid) {
      log_warn(kAutoMountLogTarget,
               fmt::format("[Libraries] UUID mismatch for '{}': expected {}, got {}", row.name,
                           row.uuid, (*library)->uuid));
    }
    state.libraries.register_library(std::move(*library));
    // The time stamp is informational; failing to write it changes nothing else.
    if (auto conn = primary_pool.get()) {
      (void)(*conn)->execute(
          "UPDATE mounted_libraries SET last_mounted_at = datetime('now') WHERE uuid = ?1",
          row.uuid);
    }
    log_info(kAutoMountLogTarget,
             fmt::format("[Libraries] Auto-mounted library '{}' from {}", row.name, row.path));
  }
  return ok();
}

}  // namespace varnica::app
