/*
 * Brings a database up to date by running, in order, the migrations numbered above the highest
 * version in schema_version. A migration's number is its place in the list counted from 1, so new
 * entries belong at the end, or later ones change number. Each runs in its own transaction
 * together with its version row. A failure is either tolerated and recorded as done, or returned,
 * which stops the later migrations.
 */
#include "db/migrations.hpp"

#include "core/log.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace varnica::db {
namespace {

constexpr std::string_view kMigrationsLogTarget = "varnica_lib::db::migrations";

// Joins the lambdas of run_step into one visitor; a step type that no lambda accepts does not
// compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// create_sql has to make the table as <table>_new: for table t with columns a, b the copy runs
// INSERT INTO t_new (a, b) SELECT a, b FROM t.
Result<void> rebuild_table(Connection& conn, const RebuildTable& rebuild) {
  std::vector<std::string> kept;  // the table's own indexes and triggers
  {
    // Read before the drop, which deletes them along with the table. Rows with null sql are
    // indexes SQLite makes itself for UNIQUE and PRIMARY KEY constraints, and the new table brings
    // its own.
    auto st = VARNICA_TRY(
        conn.prepare("SELECT sql FROM sqlite_schema WHERE tbl_name = ?1 AND type IN ('index', "
                     "'trigger') AND sql IS NOT NULL ORDER BY rowid"));
    st.bind(1, rebuild.table);
    while (VARNICA_TRY(st.step())) kept.push_back(st.get_text(0));
  }
  // Holds foreign-key checks back until COMMIT, as other tables may refer to the one dropped
  // below. SQLite clears the setting when the transaction ends, so it depends on the BEGIN in
  // apply.
  VARNICA_TRY_VOID(conn.exec("PRAGMA defer_foreign_keys = ON"));
  VARNICA_TRY_VOID(conn.exec(rebuild.create_sql));
  VARNICA_TRY_VOID(conn.exec(fmt::format("INSERT INTO {0}_new ({1}) SELECT {1} FROM {0}",
                                         rebuild.table, rebuild.columns)));
  VARNICA_TRY_VOID(
      conn.exec(fmt::format("DROP TABLE {0}; ALTER TABLE {0}_new RENAME TO {0}", rebuild.table)));
  for (const std::string& sql : kept) VARNICA_TRY_VOID(conn.exec(sql));
  return ok();
}

Result<void> run_step(Connection& conn, std::int64_t version, const MigrationStep& step) {
  return std::visit(Overloaded{
                        [&](std::string_view sql) { return conn.exec(sql); },
                        [&](const AddColumn& add) -> Result<void> {
                          // Without this check run_migrations would tolerate the duplicate-column
                          // error, but only after rolling back the version's other steps.
                          if (VARNICA_TRY(column_exists(conn, add.table, add.column))) return ok();
                          return conn.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", add.table,
                                                       add.column, add.definition));
                        },
                        [&](const CopyValidRows& copy) -> Result<void> {
                          auto before = VARNICA_TRY(conn.query_value<std::int64_t>(
                              fmt::format("SELECT COUNT(*) FROM {}", copy.source_table)));
                          VARNICA_TRY_VOID(conn.exec(copy.insert_sql));
                          // With 10 source rows and 8 inserted, 2 are reported as dropped;
                          // changes() has to be read right after the insert.
                          std::int64_t dropped = before.value_or(0) - conn.changes();
                          if (dropped > 0) {
                            log_warn(
                                kMigrationsLogTarget,
                                fmt::format("[Migration] v{}: dropped {} row(s) of {} that break "
                                            "the rebuilt table's constraints",
                                            version, dropped, copy.source_table));
                          }
                          return ok();
                        },
                        [&](const RebuildTable& rebuild) { return rebuild_table(conn, rebuild); },
                    },
                    step);
}

// A failed step returns with the transaction still open; run_migrations rolls it back.
Result<void> apply(Connection& conn, std::int64_t version, const Migration& migration) {
  VARNICA_TRY_VOID(conn.exec("BEGIN;"));
  for (const auto& step : migration.steps) VARNICA_TRY_VOID(run_step(conn, version, step));
  VARNICA_TRY(conn.execute("INSERT INTO schema_version (version) VALUES (?1)", version));
  return conn.exec("COMMIT;");
}

bool is_tolerated(const std::string& text) {
  return text.find("duplicate column name") != std::string::npos ||
         text.find("already exists") != std::string::npos;
}

}  // namespace

Result<void> run_migrations(Connection& conn, std::span<const Migration> migrations) {
  VARNICA_TRY_VOID(
      conn.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)"));
  auto current_read =
      conn.query_value<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  std::int64_t current = current_read ? current_read->value_or(0) : 0;

  for (std::size_t i = 0; i < migrations.size(); ++i) {
    const std::int64_t v = static_cast<std::int64_t>(i) + 1;
    if (v <= current) continue;
    const Migration& m = migrations[i];
    log_info(kMigrationsLogTarget, fmt::format("[Migration] Applying v{}: {}", v, m.description));
    auto applied = apply(conn, v, m);
    if (applied) {
      log_info(kMigrationsLogTarget, fmt::format("[Migration] v{} applied successfully", v));
      continue;
    }
    const Error failure = applied.error();
    if (is_tolerated(failure.message)) {
      log_info(kMigrationsLogTarget,
               fmt::format("[Migration] v{} skipped (already applied): {}", v, failure.message));
      if (conn.in_transaction()) VARNICA_TRY_VOID(conn.exec("ROLLBACK;"));
      VARNICA_TRY(conn.execute("INSERT OR IGNORE INTO schema_version (version) VALUES (?1)", v));
      continue;
    }
    // SQLite ends the transaction itself on some errors, hence the test. A failing ROLLBACK is
    // ignored so the caller gets the error that stopped the migration.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK;");
    log_error(kMigrationsLogTarget, fmt::format("[Migration] v{} failed: {}", v, failure.message));
    return failure;
  }
  return ok();
}

}  // namespace varnica::db
