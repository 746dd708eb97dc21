/*
 * Checks how a request picks its library and how a directory id becomes a path. The first test
 * passes each target through read_library_query and hands the result to resolve_request_library,
 * so reading errors and unknown libraries show up at separate steps. The second runs
 * lookup_directory_path on a small database of its own, without the application state.
 */
#include "routes/directories/library_selection.hpp"

#include "support/app_test_server.hpp"
#include "support/sqlite_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::directories {
namespace {

TEST(LibrarySelection, QueryAndResolution) {
  test::AppTestServer server;
  const auto& state = server.state();
  const auto primary = state.libraries.primary();

  struct Case {
    const char* target;
    const char* library;  // nullptr: the primary library; else the NotFound id
  };
  // The id is decoded before it is compared: %70 is "p", so %70rimary selects the primary library,
  // and "+" becomes a space. The match is case-sensitive, and an empty value is an unknown id, not
  // the same as leaving the parameter out.
  const Case cases[] = {
      {"/x", nullptr},
      {"/x?other=1", nullptr},
      {"/x?library_id=primary", nullptr},
      {"/x?library_id=%70rimary", nullptr},
      {"/x?library_id=", ""},
      {"/x?library_id=prim+ary", "prim ary"},
      {"/x?library_id=Primary", "Primary"},
  };
  for (const auto& c : cases) {
    http::Request req;
    ASSERT_EQ(req.set_target(c.target), "");
    auto id = read_library_query(req);
    ASSERT_TRUE(id) << c.target;
    auto library = resolve_request_library(state, *id);
    if (!c.library) {
      ASSERT_TRUE(library) << c.target;
      EXPECT_EQ(*library, primary);
    } else {
      ASSERT_FALSE(library) << c.target;
      EXPECT_EQ(library.error().status(), 404);
      EXPECT_EQ(library.error().message(),
                std::string("Library '") + c.library + "' not found or not mounted");
    }
  }
  // The primary library can also be reached by its own uuid, not just by the word "primary".
  EXPECT_EQ(*resolve_request_library(state, primary->uuid), primary);

  // A repeated parameter is refused while the query is read, before any library is looked up.
  http::Request twice;
  ASSERT_EQ(twice.set_target("/x?library_id=a&library_id=b"), "");
  auto refused = read_library_query(twice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().body,
            "Failed to deserialize query string: duplicate field `library_id`");
}

TEST(LibrarySelection, DirectoryLookup) {
  test::TempDir dir;
  auto conn =
      test::make_database(dir / "library.db",
                          "CREATE TABLE watch_directories (id INTEGER PRIMARY KEY, path TEXT);"
                          "INSERT INTO watch_directories VALUES (1, '/pics'), (2, NULL);");
  EXPECT_EQ(*lookup_directory_path(conn, 1), "/pics");
  // Row 2 exists with a NULL path and row 3 does not exist; both must give the same error.
  for (std::int64_t id : {2, 3}) {
    auto missing = lookup_directory_path(conn, id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Not found: Directory not found");
  }
}

}  // namespace
}  // namespace varnica::routes::directories
