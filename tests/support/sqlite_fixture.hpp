// Small helpers to build and inspect SQLite files in tests.
#pragma once
#include "db/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnica::test {

// Opens (creating) a database and runs `sql` on it; fails the test on any error.
db::Connection make_database(const std::filesystem::path& file, const std::string& sql = "");
// Opens an existing database; fails the test on error.
db::Connection open_database(const std::filesystem::path& file);
// The names of the tables (or indexes) of a database, sorted.
std::vector<std::string> table_names(db::Connection& conn);
std::vector<std::string> index_names(db::Connection& conn);
std::vector<std::string> column_names(db::Connection& conn, const std::string& table);
// The single integer answer of `sql`; fails the test on error or no row.
std::int64_t query_int(db::Connection& conn, const std::string& sql);
// The versions recorded in schema_version, ascending.
std::vector<std::int64_t> schema_versions(db::Connection& conn);

}  // namespace varnica::test
