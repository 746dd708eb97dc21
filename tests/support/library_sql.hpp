// Running SQL on a library's main database or on one of its directory databases (created
// when missing), failing the test on any error.
#pragma once
#include "db/library.hpp"

#include <cstdint>
#include <string>

namespace varnica::test {

void main_exec(db::Library& library, const std::string& sql);
void directory_exec(db::Library& library, std::int64_t directory_id, const std::string& sql);
// The single integer answer of `sql`.
std::int64_t main_int(db::Library& library, const std::string& sql);
std::int64_t directory_int(db::Library& library, std::int64_t directory_id,
                           const std::string& sql);

}  // namespace varnica::test
