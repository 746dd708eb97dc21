#include "app/state.hpp"
#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "routes/directories/directory_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace varnica::routes::directories {
namespace {

namespace fs = std::filesystem;
using http::Method;

TEST(UpdateDirectory, WritesGivenKeysAndRefreshesOnWatchKeys) {
  DirectoryFixture f;
  const auto id = f.insert_row("path, name", "'/a', 'old'");
  const std::string target = "/api/directories/" + std::to_string(id);

  // Neither key affects watching, so the row changes without a refresh. The name keeps its
  // surrounding spaces.
  auto answer = f.call(Method::Patch, target, R"({"show_images":false,"name":" spaced "})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"id":)" + std::to_string(id) + R"(,"updated":true})");
  EXPECT_EQ(f.query("SELECT show_images FROM watch_directories"), 0);
  // query returns integers only, so the text is compared inside SQL and 1 means equal.
  EXPECT_EQ(f.query("SELECT name = ' spaced ' FROM watch_directories"), 1);
  EXPECT_TRUE(f.recorder->watcher_calls.empty());

  EXPECT_EQ(f.call(Method::Patch, target, R"({"recursive":true})").status, 200);
  EXPECT_EQ(f.recorder->watcher_calls, std::vector<std::string>{"refresh"});

  // A missing row still refreshes when marked; an empty update never does.
  const auto missing = f.call(Method::Patch, "/api/directories/99", R"({"enabled":true})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Directory not found"})");
  EXPECT_EQ(f.recorder->watcher_calls.size(), 2u);
  // A null value and an unknown key count as nothing given, the same as an empty object.
  for (const char* empty : {"{}", R"({"name":null})", R"({"other":1})"}) {
    const auto refused = f.call(Method::Patch, target, empty);
    EXPECT_EQ(refused.status, 400) << empty;
    EXPECT_EQ(refused.body, R"({"detail":"No fields to update"})");
  }
  EXPECT_EQ(f.call(Method::Patch, target, R"({"enabled":"yes"})").status, 422);
  // The body alone would be a 400, so the 404 shows that the library is resolved before the fields
  // are checked.
  EXPECT_EQ(f.call(Method::Patch, target + "?library_id=nope", "{}").status, 404);
  EXPECT_EQ(f.query("SELECT enabled FROM watch_directories"), 1);
}

// A directory whose database has two images (one thumbnail shared with a second directory)
// and a tag on both.
struct RemovalScene {
  // On a fresh table the two rows get ids 1 and 2, and the tests below use those numbers directly
  // in URLs and expected texts.
  explicit RemovalScene(DirectoryFixture& f) : library(*f.server.state().libraries.primary()) {
    gone = f.insert_row("path", "'/gone'");
    kept = f.insert_row("path", "'/kept'");
    // The counts are chosen for the subtraction: both images carry both tags, so removing the
    // directory takes t1 from 5 to 3, while t2 would go from 1 to -1 and must stop at 0. The
    // image_tags row for tag 3 has no match in tags, and the removal has to cope with that.
    f.exec("INSERT INTO tags (id, name, post_count) VALUES (1, 't1', 5), (2, 't2', 1)");
    fill(gone, "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a', 'aaaaaaaaaaaaaaaa'),"
               " (2, 'b', 'bbbbbbbbbbbbbbbb');"
               "INSERT INTO image_tags (image_id, tag_id) VALUES (1, 1), (2, 1), (1, 2), (2, 2),"
               " (1, 3);");
    fill(kept, "INSERT INTO images (id, filename, file_hash) VALUES (1, 'b', 'bbbbbbbbbbbbbbbb');");
    fs::create_directories(library.thumbnails_dir());
    for (const char* h : {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"}) {
      std::ofstream(library.thumbnails_dir() / (std::string(h) + ".webp")) << "x";
    }
  }
  // Runs SQL in one directory's own database, creating it when needed. The checks sit in a void
  // method because the ASSERT macros return from the function they are in and cannot be used in a
  // constructor; a failure ends fill but not the constructor that called it.
  void fill(std::int64_t id, const std::string& sql) {
    auto pool = library.directory_dbs.create_directory_pool(id);
    ASSERT_TRUE(pool);
    auto conn = (*pool)->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().exec(sql));
  }
  bool thumbnail(const char* hash) const {
    return fs::exists(library.thumbnails_dir() / (std::string(hash) + ".webp"));
  }
  db::Library& library;
  std::int64_t gone = 0, kept = 0;
};

// Removal must undo the directory's share in the tag counts, drop its row and database, stop its
// watch and delete the thumbnails that no other directory uses. Hash a belongs to the removed
// directory alone, so its file goes.
TEST(RemoveDirectory, CleansTracesButKeepsSharedThumbnails) {
  DirectoryFixture f;
  RemovalScene scene(f);
  const auto answer = f.call(Method::Delete, "/api/directories/" + std::to_string(scene.gone), "");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, R"({"deleted":1,"image_count":2,"images_removed":true,"removed_images":2})");
  EXPECT_EQ(f.recorder->watcher_calls, std::vector<std::string>{"unwatch 1"});
  EXPECT_EQ(f.query("SELECT post_count FROM tags WHERE id = 1"), 3);
  EXPECT_EQ(f.query("SELECT post_count FROM tags WHERE id = 2"), 0);
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM watch_directories"), 1);
  EXPECT_FALSE(db::directory_db_exists(scene.library.directory_dbs.directories_dir(), scene.gone));
  EXPECT_FALSE(scene.thumbnail("aaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(scene.thumbnail("bbbbbbbbbbbbbbbb"));  // the remaining directory still shows it
}

TEST(RemoveDirectory, KeepImagesAndBulk) {
  DirectoryFixture f;
  RemovalScene scene(f);
  // With keep_images the row is still deleted and removed_images still reports 2, but
  // images_removed is false and neither the tag counts nor the thumbnails change.
  const auto kept = f.call(Method::Delete, "/api/directories/1?keep_images=true", "");
  EXPECT_EQ(kept.body, R"({"deleted":1,"image_count":2,"images_removed":false,"removed_images":2})");
  EXPECT_EQ(f.query("SELECT post_count FROM tags WHERE id = 1"), 5);
  EXPECT_TRUE(scene.thumbnail("aaaaaaaaaaaaaaaa"));
  // Only the value is at fault here: row 1 is already gone, yet the answer is 400 and not 404.
  EXPECT_EQ(f.call(Method::Delete, "/api/directories/1?keep_images=yes", "").status, 400);

  // The unknown library is reported even though the list is empty; with the default library an
  // empty list succeeds with zeros.
  EXPECT_EQ(f.call(Method::Post, "/api/directories/bulk-delete",
                   R"({"directory_ids":[],"library_id":"nope"})")
                .status,
            404);
  EXPECT_EQ(f.call(Method::Post, "/api/directories/bulk-delete", R"({"directory_ids":[]})").body,
            R"({"deleted":0,"image_count":0,"images_removed":false,"removed_images":0})");
  // A null keep_images is refused here, unlike the null remove_children that the parent route
  // accepts.
  EXPECT_EQ(f.call(Method::Post, "/api/directories/bulk-delete",
                   R"({"directory_ids":[2],"keep_images":null})")
                .status,
            422);
  // deleted counts the ids as sent, so [2,2,7] gives 3 although only row 2 exists, while its
  // single image is counted once. Directory 1 is already gone, so nothing shares thumbnail b any
  // longer and its file is removed too.
  const auto bulk =
      f.call(Method::Post, "/api/directories/bulk-delete", R"({"directory_ids":[2,2,7]})");
  EXPECT_EQ(bulk.body, R"({"deleted":3,"image_count":1,"images_removed":true,"removed_images":1})");
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM watch_directories"), 0);
  EXPECT_FALSE(scene.thumbnail("bbbbbbbbbbbbbbbb"));
}

// A row that cannot be deleted keeps its database, its tag counts and its thumbnails; the
// same for a parent's children.
TEST(RemoveDirectory, ARowThatCannotBeDeletedKeepsItsDatabaseAndCounts) {
  DirectoryFixture f;
  RemovalScene scene(f);
  // Both rows get the same parent so that the second request below tries to delete the two of
  // them.
  f.exec("UPDATE watch_directories SET parent_path = '/parent'");
  // RAISE(FAIL) makes the delete fail without rolling back what went before it, so the route
  // itself has to leave the databases and counts alone.
  f.exec(
      "CREATE TRIGGER keep_rows BEFORE DELETE ON watch_directories "
      "BEGIN SELECT RAISE(FAIL, 'the row stays'); END");
  const auto dirs = scene.library.directory_dbs.directories_dir();
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/directories/1", ""},
           {"/api/directories/parents", R"({"path":"/parent","remove_children":true})"}}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(f.call(Method::Delete, target, body).status, 500);
    EXPECT_EQ(f.query("SELECT COUNT(*) FROM watch_directories"), 2);
    EXPECT_TRUE(db::directory_db_exists(dirs, scene.gone));
    EXPECT_TRUE(db::directory_db_exists(dirs, scene.kept));
  }
  EXPECT_EQ(f.query("SELECT post_count FROM tags WHERE id = 1"), 5);
  EXPECT_TRUE(scene.thumbnail("aaaaaaaaaaaaaaaa"));
}

TEST(ParentDirectories, ListFilteredAndRemove) {
  DirectoryFixture f;
  // The four rows get ids 1 to 4. Row 4 has an empty parent_path and must not be listed as a
  // parent, which leaves /p and /q.
  f.insert_row("path, parent_path, recursive, auto_tag, lan_visible", "'/p/a', '/p', 1, 0, 0");
  f.insert_row("path, parent_path, recursive, auto_tag, enabled", "'/p/b', '/p', 0, 0, 0");
  f.insert_row("path, parent_path, auto_age_detect, lan_visible", "'/q/a', '/q', 1, 0");
  f.insert_row("path, parent_path", "'/r', ''");
  const auto& library = *f.server.state().libraries.primary();

  const auto all = f.call(Method::Get, "/api/directories/parents").json()["parents"];
  ASSERT_EQ(all.size(), 2u);
  // One recursive child out of two is enough for the parent to show true. From the local network
  // /p/a is hidden, only /p/b with its 0 remains, and the same field turns false.
  EXPECT_EQ(all[0], (nlohmann::json{{"auto_age_detect", false},
                                    {"auto_tag", false},
                                    {"child_count", 2},
                                    {"library_id", library.uuid},
                                    {"library_name", "Local Library"},
                                    {"path", "/p"},
                                    {"recursive", true}}));
  // From the local network only visible children count; /q has none left.
  const auto lan = f.call(Method::Get, "/api/directories/parents", "", "10.0.0.5").json();
  ASSERT_EQ(lan["parents"].size(), 1u);
  EXPECT_EQ(lan["parents"][0]["child_count"], 1);
  EXPECT_EQ(lan["parents"][0]["recursive"], false);

  // The rows came from SQL and not from the add-parent route, so the registration is set here to
  // give the removal something to take away.
  f.recorder->parents["/p"] = ParentRegistration{};
  // A null remove_children counts as false: both children stay as rows and lose only their parent.
  // The expected text contains )" itself, hence the longer raw string delimiter.
  const auto kept = f.call(Method::Delete, "/api/directories/parents",
                           R"({"path":"/p","remove_children":null})");
  EXPECT_EQ(kept.body,
            R"J({"cleared":2,"message":"Stopped watching parent directory (2 directories kept)","removed":0})J");
  EXPECT_EQ(f.recorder->parents.count("/p"), 0u);

  const auto removed = f.call(Method::Delete, "/api/directories/parents",
                              R"({"path":"/q","remove_children":true})");
  EXPECT_EQ(removed.body,
            R"({"cleared":0,"message":"Removed parent directory and 1 child directories","removed":1})");
  // Row 3 is the child of /q. It is the only unwatch, so clearing the children of /p did not touch
  // their watches.
  EXPECT_EQ(f.recorder->watcher_calls, std::vector<std::string>{"unwatch 3"});
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM watch_directories"), 3);
  EXPECT_EQ(f.call(Method::Delete, "/api/directories/parents", R"({"remove_children":true})").status,
            422);
}

// The fixture's take_parent erases the entry it returns, so finding /p afterwards means that the
// route registered it again. The trigger's own message ends up in the answer's detail.
TEST(ParentDirectories, FailedRemovalPutsTheParentBack) {
  DirectoryFixture f;
  f.insert_row("path, parent_path", "'/p/a', '/p'");
  f.exec("CREATE TRIGGER no_delete BEFORE DELETE ON watch_directories "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  f.recorder->parents["/p"] = ParentRegistration{false, true, true, nullptr};
  const auto failed = f.call(Method::Delete, "/api/directories/parents",
                             R"({"path":"/p","remove_children":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"detail":"Database error: refused"})");
  // The count is asserted first because operator[] on the map would insert a default entry for a
  // missing key.
  ASSERT_EQ(f.recorder->parents.count("/p"), 1u);
  EXPECT_FALSE(f.recorder->parents["/p"].recursive);
}

// A parent stays polled while children hidden from the client who removed it still hang from
// it, as it would be after a restart; once none is left it leaves the polling.
TEST(ParentDirectories, AParentWithChildrenHiddenFromTheRemoverStaysPolled) {
  struct Case {
    std::string body;
    int hidden_children;
    bool polled_after;
  };
  // Pairs both kinds of removal with and without a hidden child. The outcome depends only on the
  // hidden child, not on whether the visible one is deleted or just detached.
  const std::vector<Case> cases = {
      {R"({"path":"/p"})", 1, true},
      {R"({"path":"/p","remove_children":true})", 1, true},
      {R"({"path":"/p"})", 0, false},
      {R"({"path":"/p","remove_children":true})", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " with " + std::to_string(c.hidden_children) + " hidden");
    // A new fixture for each case, so rows and registrations from the previous one cannot affect
    // the counts.
    DirectoryFixture f;
    f.insert_row("path, parent_path, lan_visible", "'/p/seen', '/p', 1");
    if (c.hidden_children) f.insert_row("path, parent_path, lan_visible", "'/p/hidden', '/p', 0");
    f.recorder->parents["/p"] = ParentRegistration{false, true, true, nullptr};
    const auto r = f.call(Method::Delete, "/api/directories/parents", c.body, "10.0.0.5");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(f.recorder->parents.count("/p"), c.polled_after ? 1u : 0u);
    // The visible child has left /p either way, so the rows still under it are exactly the hidden
    // ones.
    EXPECT_EQ(f.query("SELECT COUNT(*) FROM watch_directories WHERE parent_path = '/p'"),
              c.hidden_children);
  }
}

}  // namespace
}  // namespace varnica::routes::directories
