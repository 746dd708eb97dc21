// Running SQL on a library's main database or on one of its directory databases (created
// when missing), failing the test on any error.
#pragma once
#include "db/library.hpp"

#include <cstdint>
#include <string>

namespace varnica::test {

// Runs `sql` on the main database; a folder it adds gets its own database, as adding one
// through the routes does (see give_added_folders_databases).
void main_exec(db::Library& library, const std::string& sql);
// Makes the missing database of every folder of the library that keeps its pictures in a
// database of its own.
void give_added_folders_databases(db::Library& library);
void directory_exec(db::Library& library, std::int64_t directory_id, const std::string& sql);
// The single integer answer of `sql`.
std::int64_t main_int(db::Library& library, const std::string& sql);
std::int64_t directory_int(db::Library& library, std::int64_t directory_id,
                           const std::string& sql);

// The same helpers bound to one library, for test fixtures.
class LibrarySql {
 public:
  explicit LibrarySql(db::Library& library) : library_(library) {}
  void main(const std::string& sql) { main_exec(library_, sql); }
  std::int64_t main_int(const std::string& sql) { return test::main_int(library_, sql); }
  void dir(std::int64_t id, const std::string& sql) { directory_exec(library_, id, sql); }
  std::int64_t dir_int(std::int64_t id, const std::string& sql) {
    return directory_int(library_, id, sql);
  }

 private:
  db::Library& library_;
};

}  // namespace varnica::test
