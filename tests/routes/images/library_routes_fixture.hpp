// A real server over a temporary library, with SQL helpers for its main and directory
// databases, for the tests of the routes that act on single images.
#pragma once
#include "app/state.hpp"
#include "support/app_test_server.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnica::test {

class LibraryRoutesTest : public ::testing::Test {
 protected:
  db::Library& library() { return *server_.state().libraries.primary(); }

  void main_sql(const std::string& sql) {
    auto conn = library().pool->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(sql)) << sql;
  }
  void dir_sql(std::int64_t directory_id, const std::string& sql) {
    auto pool = library().directory_dbs.get_directory_pool(directory_id);
    ASSERT_TRUE(pool);
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec(sql)) << sql;
  }
  std::string dir_text(std::int64_t directory_id, const std::string& sql) {
    auto conn = *(*library().directory_dbs.get_directory_pool(directory_id))->get();
    auto v = conn->query_value<std::string>(sql);
    return v && *v ? **v : "";
  }
  std::string main_text(const std::string& sql) {
    auto conn = *library().pool->get();
    auto v = conn->query_value<std::string>(sql);
    return v && *v ? **v : "";
  }
  // The "detail" of an error answer, "" for a success.
  static std::string detail(const HttpResponse& r) {
    return r.status == 200 ? std::string() : r.json().value("detail", "");
  }

  AppTestServer server_;
};

}  // namespace varnica::test
