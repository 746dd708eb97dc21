/*
 * Drives the two routes that add watched directories, one for a single folder and one for the
 * subfolders of a parent, and checks the answers along with what each request leaves behind.
 * Requests go through DirectoryFixture::call, then the tests read the watch_directories table with
 * query and the fixture's recorder for queued scans, watcher calls and parent registrations.
 * Refused requests are checked for their status and text, and several cases carry two faults at
 * once to pin down which check comes first.
 */
#include "app/state.hpp"
#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "routes/directories/directory_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace varnica::routes::directories {
namespace {

namespace fs = std::filesystem;
using http::Method;

// Follows one successful add through its effects: the table row, the directory's own database, the
// queued scan and the watcher call. The canonical path has to appear in the answer, the task
// payload and the watcher call alike.
TEST(AddDirectory, RegistersCreatesQueuesAndWatches) {
  DirectoryFixture f;
  const fs::path pics = f.files / "pics";
  fs::create_directories(pics / "sub");
  const std::string canonical = fs::canonical(pics).string();

  // The path is sent as pics/sub/../ so that the name "pics" can only come from the resolved path,
  // not from the last written component.
  const auto added = f.call(Method::Post, "/api/directories",
                            R"({"path":")" + (pics / "sub" / "..").string() + R"(/"})");
  ASSERT_EQ(added.status, 200) << added.body;
  const auto body = added.json();
  EXPECT_EQ(body["message"], "Directory added, initial scan queued");
  EXPECT_EQ(body["name"], "pics");
  EXPECT_EQ(body["path"], canonical);
  const std::int64_t id = body["id"];

  auto& library = *f.server.state().libraries.primary();
  EXPECT_TRUE(db::directory_db_exists(library.directory_dbs.directories_dir(), id));
  // Packs four flags into one number: 11 = 1 + 2 + 8, so recursive, auto_tag and enabled are on by
  // default and auto_age_detect (4) is off.
  EXPECT_EQ(f.query("SELECT recursive + 2 * auto_tag + 4 * auto_age_detect + 8 * enabled "
                    "FROM watch_directories"),
            11);
  // An ASSERT, because the lines below index the first task.
  ASSERT_EQ(f.recorder->tasks.size(), 1u);
  EXPECT_EQ(f.recorder->tasks[0].type, "scan_directory");
  EXPECT_EQ(f.recorder->tasks[0].priority, 300);
  EXPECT_EQ(f.recorder->tasks[0].payload,
            (nlohmann::json{{"directory_id", id},
                            {"directory_path", canonical},
                            {"fast_import", true},
                            {"library_id", library.uuid},
                            {"recursive", true}}));
  EXPECT_EQ(f.recorder->watcher_calls,
            std::vector<std::string>{"watch " + std::to_string(id) + " " + canonical + " true"});

  // The same folder in another written form, and through a link, is the same folder.
  fs::create_directory_symlink(pics, f.files / "link");
  for (const auto& other : {pics.string() + "/", (f.files / "link").string()}) {
    const auto again = f.call(Method::Post, "/api/directories", R"({"path":")" + other + R"("})");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, R"({"detail":"Directory already added"})");
  }
}

// An empty name is kept as given and not replaced by the folder's name, and the recursive flag
// reaches the scan payload while fast_import stays true. With the watcher stopped the add still
// succeeds and queues its scan; only the watch call is absent.
TEST(AddDirectory, GivenFlagsAndName) {
  DirectoryFixture f;
  fs::create_directories(f.files / "v");
  f.recorder->watcher_running = false;
  const auto added = f.call(
      Method::Post, "/api/directories",
      R"({"path":")" + (f.files / "v").string() +
          R"(","name":"","recursive":false,"auto_age_detect":true,"library_id":"primary"})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.json()["name"], "");
  EXPECT_EQ(f.recorder->tasks.at(0).payload["recursive"], false);
  EXPECT_EQ(f.recorder->tasks.at(0).payload["fast_import"], true);
  EXPECT_TRUE(f.recorder->watcher_calls.empty());
}

TEST(AddDirectory, RefusalsInOrder) {
  DirectoryFixture f;
  const auto file = f.files.write("file.txt", "x").string();
  const std::string missing = (f.files / "none").string();
  fs::create_directories(f.files / "ok");
  const std::string ok = (f.files / "ok").string();
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the body, or a prefix of it for the readers' refusals
  };
  // The first case has a missing path and an unknown library, and the path error wins; the third
  // has a good path, so the library error shows. An explicit null, a repeated key and a missing
  // path are all 422, while text that is not JSON is 400.
  const Case cases[] = {
      {R"({"path":")" + missing + R"(","library_id":"nope"})", 400,
       R"({"detail":"Path does not exist: )" + missing + R"("})"},
      {R"({"path":")" + file + R"("})", 400,
       R"({"detail":"Path is not a directory: )" + file + R"("})"},
      {R"({"path":")" + ok + R"(","library_id":"nope"})", 404,
       R"({"detail":"Library 'nope' not found or not mounted"})"},
      {R"({"path":")" + ok + R"(","recursive":null})", 422, "Failed to deserialize"},
      {R"({"path":")" + ok + R"(","path":"/"})", 422, "Failed to deserialize"},
      {R"({"name":"x"})", 422, "Failed to deserialize"},
      {"{", 400, "Failed to parse"},
  };
  for (const auto& c : cases) {
    const auto answer = f.call(Method::Post, "/api/directories", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    // Only as many characters as the expected answer has are compared, so the parser's own wording
    // after the prefix is left open.
    EXPECT_EQ(answer.body.substr(0, c.answer.size()), c.answer) << c.body;
  }
  // The body is valid JSON, so the content type alone causes the 415.
  EXPECT_EQ(f.call(Method::Post, "/api/directories", "{}", "127.0.0.1", "text/plain").status, 415);

  // Without a task queue nothing is written.
  f.services->enqueue_task = nullptr;
  const auto refused = f.call(Method::Post, "/api/directories", R"({"path":")" + ok + R"("})");
  EXPECT_EQ(refused.status, 500);
  // The same fixture served the refusals above, so a count of 0 also shows that none of them left
  // a row.
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM watch_directories"), 0);
}

// Cut at the NUL, the text would name an existing folder with a subfolder.
TEST(AddDirectory, PathWithNulIsRefusedByBothRoutes) {
  DirectoryFixture f;
  fs::create_directories(f.files / "pics" / "sub");
  const std::string sent = (f.files / "pics").string() + std::string(1, '\0') + "/no-such-dir";
  for (const char* target : {"/api/directories", "/api/directories/add-parent"}) {
    const auto answer = f.call(Method::Post, target, nlohmann::json{{"path", sent}}.dump());
    EXPECT_EQ(answer.status, 400) << target;
    EXPECT_EQ(answer.json()["detail"], "Path does not exist: " + sent) << target;
  }
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM watch_directories"), 0);
  EXPECT_TRUE(f.recorder->tasks.empty());
  EXPECT_TRUE(f.recorder->watcher_calls.empty());
  EXPECT_TRUE(f.recorder->parents.empty());
}

// Only direct subfolders count, so alpha2/deeper and file.png do not appear. The link zlink
// resolves to beta, which is added in its own right, so the result is 3 added and 1 skipped, with
// the skipped entry given as beta's canonical path.
TEST(AddParentDirectory, AddsSortedSubfoldersAndRegistersParent) {
  DirectoryFixture f;
  const fs::path parent = f.files / "parent";
  for (const char* sub : {"beta", "Alpha", "alpha2", "alpha2/deeper"}) {
    fs::create_directories(parent / sub);
  }
  f.files.write("parent/file.png", "x");
  fs::create_directory_symlink(parent / "beta", parent / "zlink");  // a link to a sibling
  const std::string root = fs::canonical(parent).string();

  const auto added = f.call(Method::Post, "/api/directories/add-parent",
                            R"({"path":")" + parent.string() + R"(","auto_tag":false})");
  ASSERT_EQ(added.status, 200) << added.body;
  const auto body = added.json();
  EXPECT_EQ(body["message"], "Added 3 directories, skipped 1 existing");
  std::vector<std::string> names;
  for (const auto& a : body["added"]) names.push_back(a["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha2", "beta"}));
  EXPECT_EQ(body["skipped"], nlohmann::json::array({root + "/beta"}));
  // The auto_tag flag from the request must reach all three child rows as well as the parent's
  // registration.
  EXPECT_EQ(f.query("SELECT COUNT(*) FROM watch_directories WHERE parent_path = '" + root +
                    "' AND auto_tag = 0"),
            3);
  EXPECT_EQ(f.recorder->tasks.size(), 3u);
  EXPECT_EQ(f.recorder->watcher_calls.size(), 3u);
  ASSERT_EQ(f.recorder->parents.count(root), 1u);
  EXPECT_FALSE(f.recorder->parents[root].auto_tag);

  // Again: everything skipped, the registration replaced with the new flags.
  const auto again = f.call(Method::Post, "/api/directories/add-parent",
                            R"({"path":")" + parent.string() + R"("})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["message"], "Added 0 directories, skipped 4 existing");
  EXPECT_TRUE(f.recorder->parents[root].auto_tag);
}

// All the cases also name an unknown library, yet the answers are about the path, so the path and
// its subfolders are checked before the library is looked up. The folder "empty" does hold a file,
// which does not count as a subdirectory.
TEST(AddParentDirectory, Refusals) {
  DirectoryFixture f;
  fs::create_directories(f.files / "empty");
  f.files.write("empty/only.png", "x");
  const auto file = f.files.write("f.txt", "x").string();
  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {(f.files / "none").string(), 400, "Path does not exist: " + (f.files / "none").string()},
      {file, 400, "Path is not a directory"},
      {(f.files / "empty").string(), 400, "No subdirectories found in the selected folder"},
  };
  for (const auto& c : cases) {
    const auto answer = f.call(Method::Post, "/api/directories/add-parent",
                               R"({"path":")" + c.path + R"(","library_id":"nope"})");
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.json()["detail"], c.detail);
  }
}

}  // namespace
}  // namespace varnica::routes::directories
