// A comparable description of a database's layout for schema tests: one sorted line per
// column, foreign key and named index, so two databases can be compared whatever the
// order in which their columns were added.
#pragma once
#include "db/sqlite.hpp"

#include <string>
#include <vector>

namespace varnica::test {

std::vector<std::string> schema_layout(db::Connection& conn);

}  // namespace varnica::test
