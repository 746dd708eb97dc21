// The schema migration runner: applies the numbered migrations a database has not seen and
// records each version in its `schema_version` table. Works on one connection and holds no
// lock; callers make sure one database is migrated by one caller at a time.
#pragma once
#include "core/result.hpp"
#include "db/sqlite.hpp"

#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace varnica::db {

// Adds a column unless the table already has it (checked through pragma_table_info), so a
// migration whose column the current schema already creates still runs its other steps.
struct AddColumn {
  std::string_view table;
  std::string_view column;
  std::string_view definition;  // type, constraints and default
};

// Copies the rows of `source_table` into a rebuilt table with `insert_sql`, an
// "INSERT OR IGNORE ... SELECT ... FROM source_table" statement: rows that break the new
// table's constraints are left behind and their number is logged at Warn, so one bad
// legacy row cannot keep a database from opening.
struct CopyValidRows {
  std::string_view source_table;
  std::string_view insert_sql;
};

// Rebuilds `table` under a new definition, the way SQLite documents for the changes ALTER
// TABLE cannot make: makes "<table>_new" with `create_sql`, copies every row's `columns`,
// drops the old table, renames the new one, and makes again the old table's indexes and
// triggers from their stored SQL (so an index a later migration added is kept too). Foreign
// keys wait for the commit, so a row kept as it was passes even when an older writer left
// it without its parent row.
struct RebuildTable {
  std::string_view table;
  std::string_view create_sql;  // "CREATE TABLE <table>_new (...);"
  std::string_view columns;     // the columns copied, comma-separated
};

// One or more SQL statements, each ended by ";".
using MigrationStep = std::variant<std::string_view, AddColumn, CopyValidRows, RebuildTable>;

struct Migration {
  std::string_view description;
  std::vector<MigrationStep> steps;
};

// Applies, in order, every migration whose version (its position in `migrations` plus one)
// is above the largest recorded version, each in its own transaction with its version
// row. A failure whose text contains "duplicate column name" or "already exists" rolls the
// migration back and records its version anyway; any other failure rolls it back and is
// returned, leaving the later migrations for the next run.
Result<void> run_migrations(Connection& conn, std::span<const Migration> migrations);

}  // namespace varnica::db
