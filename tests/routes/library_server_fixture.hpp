// The whole application on a loopback port over a temporary data directory, with helpers to
// write rows into the primary library's main and directory databases and to call the routes.
#pragma once
#include "db/library.hpp"
#include "support/app_test_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace varnica::test {

class LibraryServerTest : public ::testing::Test {
 protected:
  db::Library& library();
  // Runs `sql` on the main database; a folder it adds gets its own database.
  void main_sql(const std::string& sql);
  // Runs `sql` on directory `id`'s database, creating it.
  void dir_sql(std::int64_t directory_id, const std::string& sql);
  // An image row (rating `rating`) with one existing file row.
  void add_image(std::int64_t directory_id, std::int64_t image_id, const std::string& rating = "pg",
                 const std::string& path = "");
  std::int64_t main_int(const std::string& sql);

  // The JSON answer of a request expected to answer `status`; the raw body for non-JSON.
  nlohmann::json call(const std::string& method, const std::string& target, int status = 200,
                      const std::string& body = "");
  nlohmann::json get(const std::string& target, int status = 200) { return call("GET", target, status); }

  AppTestServer server_;
};

}  // namespace varnica::test
