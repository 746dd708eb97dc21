/*
 * Tests the main database with a read-only quick_check and, when two probes in a row find damage,
 * renames the -wal and -shm files out of SQLite's way. check_main_database drives it: each probe
 * opens its own connection, hands it to run_quick_check and closes it again, so this code holds no
 * connection during the pause or the renames. Doubt counts against moving anything, so an
 * Inconclusive answer ends the check with the files in place.
 */
#include "db/resilience.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <thread>

namespace varnica::db {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResilienceLogTarget = "varnica_lib::db::resilience";
constexpr std::string_view kDefaultFileName = "library.db";

// A database that cannot be opened is left alone: the pool reports it when it opens it.
QuickCheckOutcome probe(const fs::path& file) {
  auto conn = open_database_read_only(file);
  if (!conn) return QuickCheckOutcome::Inconclusive;
  return run_quick_check(*conn);  // the connection closes on return
}

}  // namespace

Result<Connection> open_database_read_only(const fs::path& file) {
  return Connection::open_read_only(file);
}

QuickCheckOutcome run_quick_check(Connection& conn) {
  auto st = conn.prepare("PRAGMA quick_check");
  // Damage can surface while preparing or while stepping, so both errors end up in `row` and
  // is_damage sorts them.
  Result<bool> row = st ? st->step() : Result<bool>(st.error());
  if (!row) {
    return is_damage(row.error()) ? QuickCheckOutcome::Damaged : QuickCheckOutcome::Inconclusive;
  }
  if (!*row || st->column_type(0) != SQLITE_TEXT) return QuickCheckOutcome::Inconclusive;
  // One row is enough: SQLite reports a sound file as a single "ok" row and otherwise lists the
  // problems it found.
  return st->get_text(0) == "ok" ? QuickCheckOutcome::Healthy : QuickCheckOutcome::Damaged;
}

bool quarantine_sidecar_files(const fs::path& file, const Clock& clock) {
  const std::string stamp = utc_file_stamp(clock.now());
  std::string name = file.filename().string();
  if (name.empty()) name = kDefaultFileName;

  bool moved = false;
  for (const char* kind : {"wal", "shm"}) {
    fs::path sidecar = file;
    // "library.db" gives "library.db-wal" and "library.db-shm"; these match SQLite's own names
    // only for a file ending in ".db".
    sidecar.replace_extension(fmt::format("db-{}", kind));
    std::error_code ec;
    // Does not follow links, so a link whose target is gone still counts as present and is itself
    // renamed.
    auto status = fs::symlink_status(sidecar, ec);
    if (ec || !fs::exists(status)) continue;
    fs::path target = file.parent_path() / fmt::format("{}.{}.damaged-{}.bak", name, kind, stamp);
    fs::rename(sidecar, target, ec);
    if (ec) {
      log_error(kResilienceLogTarget,
                fmt::format("[DbResilience] Could not quarantine {} sidecar {}: {}", file.string(),
                            kind, ec.message()));
      // The other sidecar is still tried, so a true result can mean that just one was moved.
      continue;
    }
    log_error(kResilienceLogTarget,
              fmt::format("[DbResilience] {} reports damage; quarantined {} to {}", file.string(),
                          kind, target.string()));
    moved = true;
  }
  return moved;
}

bool check_main_database(const fs::path& file, std::chrono::milliseconds pause,
                         const Clock& clock) {
  if (probe(file) != QuickCheckOutcome::Damaged) return false;

  std::this_thread::sleep_for(pause);

  switch (probe(file)) {
    case QuickCheckOutcome::Healthy:
      log_info(kResilienceLogTarget,
               fmt::format("[DbResilience] Transient quick_check failure cleared for {}",
                           file.string()));
      return false;
    case QuickCheckOutcome::Inconclusive:
      log_warn(kResilienceLogTarget,
               fmt::format("[DbResilience] {} could not be re-probed; leaving sidecars in place",
                           file.string()));
      return false;
    case QuickCheckOutcome::Damaged:
      return quarantine_sidecar_files(file, clock);
  }
  return false;
}

}  // namespace varnica::db
