/*
 * Tests changing the path of a watched directory: the folder's row, the file paths recorded below
 * it and the watch on it have to move together. The first test builds the routes with a recording
 * watch callback and calls them without a socket; the other two go through the running
 * application's HTTP client. Directory ids appear as literals such as 1 because each test starts
 * with a fixture of its own and registers its folder first. Folder rows are read from the main
 * database, while file paths are read back through the fixture's per-directory lookup.
 */
#include "services/directories/maintenance/path_change.hpp"
#include "routes/directories/maintenance/routes.hpp"

#include "fixture.hpp"
#include "support/image_fixture.hpp"

#include <gtest/gtest.h>

namespace varnica::routes::directories::maintenance {
namespace {

namespace fs = std::filesystem;

// Five records share one image and differ in how closely their folder resembles the old root. Two
// lie below it and must be rewritten; the other three must keep their paths to the letter.
TEST(DirectoryPathChange, RewritesOnlyFilesBelowTheOldFolder) {
  test::MaintenanceFixture f;
  // "%" and "_" would be wildcards to LIKE, and letter case would not count.
  const fs::path old_root = f.tree / "a_%é";
  fs::create_directories(old_root);
  const fs::path new_root = f.tree / "b ü";
  // The "sub" folder has to exist, because the request further down goes through it and back out
  // with "..".
  fs::create_directories(new_root / "sub");
  const auto dir = f.add_directory(old_root);
  const auto image = f.add_image(dir, 1);
  const auto x = f.add_file(dir, image, old_root / "x.png");
  const auto y = f.add_file(dir, image, old_root / "sub" / "y ñ.png");
  // This folder's name starts with the whole text of the old root, so a bare prefix comparison
  // would take it. The match has to end at a separator: after "a_%é" comes "2" here, not "/".
  const auto sibling = f.add_file(dir, image, f.tree / "a_%é2" / "z.png");
  // Read as a pattern, "_" would match the "X" and "%" would match itself, so this record catches
  // a lookup that does not treat the old path literally.
  const auto lookalike = f.add_file(dir, image, f.tree / "aX%é" / "w.png");
  const auto upper = f.add_file(dir, image, f.tree / "A_%É" / "v.png");

  // The callback below captures this by reference and appends one entry per call, so the number of
  // entries shows how often the watch was replaced.
  std::vector<std::tuple<std::int64_t, std::string, bool>> watched;
  // Only the watch callback is filled in; the two empty services belong to other maintenance
  // routes and are not needed for a path change.
  const auto routes = directory_maintenance_routes(
      f.server.shared_state(),
      MaintenanceServices{{},
                          [&](const std::shared_ptr<db::Library>& library, std::int64_t id,
                              const std::string& path, bool recursive) {
                            EXPECT_EQ(library.get(), &f.primary());
                            watched.emplace_back(id, path, recursive);
                          },
                          {}});
  // Sent through a link and a "..": the stored form is canonical.
  fs::create_symlink(new_root, f.tree / "link");
  // "link" leads to "b ü", so "link/sub/.." comes out as "b ü" itself, which is the path expected
  // in the answer, the file rows and the watch.
  const std::string sent = (f.tree / "link" / "sub" / "..").string();
  auto r = test::call_route(routes, http::Method::Patch, "/1/path",
                            nlohmann::json{{"new_path", sent}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The body is compared as text. nlohmann::json keeps object keys sorted, so the dump has one
  // fixed order. The two updated files are "x.png" and "sub/y ñ.png".
  EXPECT_EQ(r.body, nlohmann::json({{"directory_id", 1},
                                    {"files_updated", 2},
                                    {"message", "Path updated, 2 file references updated"},
                                    {"new_path", new_root.string()},
                                    {"old_path", old_root.string()}})
                        .dump());
  EXPECT_EQ(f.file_path(dir, x), (new_root / "x.png").string());
  EXPECT_EQ(f.file_path(dir, y), (new_root / "sub" / "y ñ.png").string());
  EXPECT_EQ(f.file_path(dir, sibling), (f.tree / "a_%é2" / "z.png").string());
  EXPECT_EQ(f.file_path(dir, lookalike), (f.tree / "aX%é" / "w.png").string());
  EXPECT_EQ(f.file_path(dir, upper), (f.tree / "A_%É" / "v.png").string());
  ASSERT_EQ(watched.size(), 1u);
  // The recursive flag is true because add_directory was called with its default; the change of
  // path has to carry it over to the new watch.
  EXPECT_EQ(watched[0], std::make_tuple(std::int64_t{1}, new_root.string(), true));

  // The same folder again, in another spelling: nothing is written, the watch stays.
  r = test::call_route(routes, http::Method::Patch, "/1/path",
                       nlohmann::json{{"new_path", new_root.string() + "/"}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["message"], "Path unchanged");
  // The count is still the one from the first request, so the second one did not call the watch
  // callback.
  EXPECT_EQ(watched.size(), 1u);
}

// A refused update of the folder's row must not leave file records pointing at the new folder
// while the row still names the old one. The same request is then repeated without the obstacle.
TEST(DirectoryPathChange, FailedRowChangeLeavesTheFilesAlone) {
  test::MaintenanceFixture f;
  const fs::path old_root = f.tree / "old";
  const fs::path new_root = f.tree / "new";
  fs::create_directories(new_root);
  // With this spelling, adding another "/" to the stored path would give "old//" and match no
  // file, so the separator has to be handled before the comparison.
  const auto dir = f.add_directory(old_root.string() + "/");  // stored with a trailing "/"
  const auto file = f.add_file(dir, f.add_image(dir, 1), old_root / "x.png");
  // RAISE(ABORT) makes the UPDATE fail with the given text, which the test expects to find again
  // in the 500 answer.
  f.main_db()->exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF path ON watch_directories "
      "BEGIN SELECT RAISE(ABORT, 'path is frozen'); END");

  auto r = f.server.client().patch("/api/directories/1/path",
                                   nlohmann::json{{"new_path", new_root.string()}}.dump());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], "Database error: path is frozen");
  EXPECT_EQ(f.file_path(dir, file), (old_root / "x.png").string());

  f.main_db()->exec("DROP TRIGGER refuse");
  r = f.server.client().patch("/api/directories/1/path",
                              nlohmann::json{{"new_path", new_root.string()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The retry finds the one file still under its old path and updates it, so the failed attempt
  // left nothing half done.
  EXPECT_EQ(r.json()["files_updated"], 1);
  EXPECT_EQ(f.file_path(dir, file), (new_root / "x.png").string());
}

TEST(DirectoryPathChange, Refusals) {
  test::MaintenanceFixture f;
  fs::create_directories(f.tree / "one");
  fs::create_directories(f.tree / "two");
  fs::create_directories(f.tree / "three");
  test::write_file(f.tree / "file.txt", "x");
  f.add_directory(f.tree / "one");
  f.add_directory(f.tree / "two");
  auto client = f.server.client();
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string detail;  // "" for a plain-text refusal
  };
  const std::string missing = (f.tree / "nope").string();
  const std::string file = (f.tree / "file.txt").string();
  // The NUL is added as a counted one-character string, because a string literal converted from a
  // C pointer would end there. "three" exists and is not watched, so a shortened path would be
  // accepted.
  const std::string cut = (f.tree / "three").string() + std::string(1, '\0') + "/x";
  // The cases also fix the order of the checks. Id 99 with a missing folder gives 400, so the path
  // is examined before the id; id 99 with the folder of directory 2 gives 404, so the id is looked
  // up before the clash with another directory.
  const Case cases[] = {
      {"/api/directories/99/path", nlohmann::json{{"new_path", missing}}.dump(), 400,
       "New path does not exist: " + missing},
      {"/api/directories/1/path", R"({"new_path":""})", 400, "New path does not exist: "},
      // Cut at the NUL the text would name an existing, unused folder.
      {"/api/directories/1/path", nlohmann::json{{"new_path", cut}}.dump(), 400,
       "New path does not exist: " + cut},
      {"/api/directories/1/path", nlohmann::json{{"new_path", file}}.dump(), 400,
       "New path is not a directory: " + file},
      {"/api/directories/1/path", nlohmann::json{{"new_path", (f.tree / "two").string()}}.dump(),
       400, "Another directory already uses this path"},
      {"/api/directories/99/path", nlohmann::json{{"new_path", (f.tree / "two").string()}}.dump(),
       404, "Directory not found"},
      {"/api/directories/1/path", "{}", 422, ""},
  };
  for (const auto& c : cases) {
    auto r = client.patch(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.json()["detail"], c.detail) << c.body;
    }
  }
  // After all the refusals, directory 1 must still record the folder it was registered with.
  const auto kept = f.main_db()->query_value<std::string>(
      "SELECT path FROM watch_directories "
      "WHERE id = 1");
  EXPECT_EQ(kept->value_or(""), fs::canonical(f.tree / "one").string());
}

}  // namespace
}  // namespace varnica::routes::directories::maintenance
