// Reading one number from a query where a failure may count as zero (statistics, summaries).
#pragma once
#include "db/sqlite.hpp"

#include <cstdint>
#include <string_view>

namespace varnica::db {

// The first column of the first row as an integer; 0 when the statement fails, gives no row
// or gives NULL.
template <class... Args>
std::int64_t count_or_zero(Connection& conn, std::string_view sql, const Args&... args) {
  auto value = conn.query_value<std::int64_t>(sql, args...);
  return value && *value ? **value : 0;
}

}  // namespace varnica::db
