/*
 * Covers the work done after start-up: mounting the libraries marked for it, then granting the
 * asset scope access to watched folders. Tests write rows straight into the primary library's
 * tables, run auto_mount_libraries or allow_watched_asset_dirs alone or both through
 * run_startup_worker, and judge by the registry, the scope and the captured log. Mounting has to
 * come before granting, because a mounted library brings watched folders of its own.
 */
#include "app/startup_worker.hpp"
#include "app/asset_grants.hpp"
#include "app/auto_mount.hpp"
#include "core/runtime.hpp"
#include "app/state.hpp"

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// A primary library in a temp folder plus helpers to record further libraries in it.
class StartupTest : public ::testing::Test {
 protected:
  // Declaration order matters: the folders and the environment exist before the state is built,
  // and the state, declared last, lets go of its share before the runtime it was built with is
  // destroyed.
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.path().string()};
  TempDir data;
  TempDir others;
  Runtime runtime{{1, 2}};
  std::shared_ptr<AppState> state;

  void SetUp() override {
    auto svp = std::make_shared<playback::SvpSnapshotStore>(playback::SvpSnapshotStore{"/tmp/x"});
    auto made = new_app_state(data.path(), 8790, svp, runtime);
    ASSERT_TRUE(made) << made.error().message;
    state = *made;
  }

  // A failed ASSERT leaves only this helper, not the calling test, so the message carries the
  // statement to show which step went wrong.
  void sql(db::Library& library, const std::string& statement) {
    auto conn = library.pool->get();
    ASSERT_TRUE(conn);
    auto done = (*conn)->exec(statement);
    ASSERT_TRUE(done) << statement << ": " << done.error().message;
  }

  // Makes a library folder and gives its uuid.
  std::string make_library(const std::string& folder) {
    // The library is created for its files and uuid only; it is not registered with the state, so
    // a later lookup finds it only if auto-mount did its work.
    fs::create_directories(others / folder);
    auto library = db::create_library(others / folder, "made");
    EXPECT_TRUE(library) << library.error().message;
    return library ? (*library)->uuid : "";
  }

  void record(const std::string& uuid, const std::string& name, const fs::path& path,
              int auto_mount, int order) {
    // Values are pasted between single quotes, so callers pass text that contains none.
    sql(*state->libraries.primary(),
        "INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order) VALUES ('" +
            uuid + "', '" + name + "', '" + path.string() + "', " + std::to_string(auto_mount) +
            ", " + std::to_string(order) + ")");
  }

  std::optional<std::string> last_mounted_at(const std::string& uuid) {
    auto conn = state->libraries.primary()->pool->get();
    // The outer dereference unwraps the query's result and leaves an optional, which is empty
    // while the column is NULL, meaning the row has not been mounted yet.
    return *(*conn)->query_value<std::string>(
        "SELECT last_mounted_at FROM mounted_libraries WHERE uuid = ?1", uuid);
  }
};

TEST_F(StartupTest, AutoMountOpensMarkedLibrariesInOrderAndSkipsTheUnavailable) {
  const std::string second = make_library("second");
  const std::string first = make_library("first");
  const std::string manual = make_library("manual");
  // Recorded in the opposite order to mount_order, so that neither insertion order nor row id can
  // produce the expected sequence by chance.
  record(second, "Second", others / "second", 1, 2);
  record(first, "First", others / "first", 1, 1);
  record(manual, "Manual", others / "manual", 0, 0);
  record("gone-uuid", "Gone", others / "gone", 1, 3);
  // Makes a directory named library.db: the path exists but is no database file, so a bare
  // existence check would not be enough to skip it.
  fs::create_directories(others / "folder-db/library.db");
  record("folder-uuid", "FolderDb", others / "folder-db", 1, 4);

  LogCapture log;
  ASSERT_TRUE(auto_mount_libraries(*state));

  EXPECT_NE(state->libraries.get_library(first), nullptr);
  EXPECT_NE(state->libraries.get_library(second), nullptr);
  EXPECT_EQ(state->libraries.get_library(manual), nullptr);
  // The primary library plus First and Second; Manual is not marked, and the other two are
  // unavailable.
  EXPECT_EQ(state->libraries.all_libraries().size(), 3u);
  EXPECT_TRUE(last_mounted_at(first));
  EXPECT_FALSE(last_mounted_at(manual));
  EXPECT_FALSE(last_mounted_at("gone-uuid"));

  const auto lines = log.lines();
  // Gives the index of the first line containing the text. A missing line is reported as a failure
  // and yields the size, an index past the last line.
  const auto at = [&](const std::string& needle) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return i;
    }
    ADD_FAILURE() << "no line with " << needle;
    return lines.size();
  };
  // The position in the log stands in for the order of mounting.
  EXPECT_LT(
      at("[INFO] [Libraries] Auto-mounted library 'First' from " + (others / "first").string()),
      at("[Libraries] Auto-mounted library 'Second' from"));
  EXPECT_TRUE(log.contains(
      "[varnica_lib::server::state][WARN] [Libraries] Skipping auto-mount for 'Gone' at " +
      (others / "gone").string() + ": library.db is unavailable"));
  EXPECT_TRUE(log.contains("[Libraries] Skipping auto-mount for 'FolderDb'"));
}

TEST_F(StartupTest, AutoMountKeepsALibraryWhoseUuidChanged) {
  const std::string real = make_library("moved");
  // The row carries an identity that differs from the one stored in the library itself, as when
  // the folder's content was replaced.
  record("old-uuid", "Moved", others / "moved", 1, 0);
  LogCapture log;
  ASSERT_TRUE(auto_mount_libraries(*state));
  EXPECT_TRUE(
      log.contains("[WARN] [Libraries] UUID mismatch for 'Moved': expected old-uuid, got " + real));
  // The library is registered under its real uuid, while the mount time goes to the row, which is
  // still found by the old one.
  EXPECT_NE(state->libraries.get_library(real), nullptr);
  EXPECT_TRUE(last_mounted_at("old-uuid"));
}

TEST_F(StartupTest, AutoMountWithoutRowsDoesNothingAndFailsWithoutItsTable) {
  LogCapture log;
  ASSERT_TRUE(auto_mount_libraries(*state));
  EXPECT_TRUE(log.lines().empty());
  // An empty table is a normal, silent success; a missing table makes the query fail, and that
  // must reach the caller.
  sql(*state->libraries.primary(), "DROP TABLE mounted_libraries");
  EXPECT_FALSE(auto_mount_libraries(*state));
}

TEST_F(StartupTest, AssetGrantsNeedTheScopeAndCoverEveryLibrary) {
  // The relative path is there to be refused: it must cost one warning and not keep the absolute
  // folders from being granted.
  sql(*state->libraries.primary(),
      "INSERT INTO watch_directories (path) VALUES ('/media/primary'), ('relative/dir')");
  {
    LogCapture log;
    allow_watched_asset_dirs(*state);  // no scope yet: nothing happens, nothing is logged
    EXPECT_TRUE(log.lines().empty());
  }
  auto scope = std::make_shared<shell::AssetScope>();
  ASSERT_TRUE(state->asset_scope.set(scope));
  // The scope can be set only once; a second attempt returns false and the first one stays in use,
  // as the checks on `scope` below rely on.
  EXPECT_FALSE(state->asset_scope.set(std::make_shared<shell::AssetScope>()));

  fs::create_directories(others / "mounted");
  auto mounted = db::create_library(others / "mounted", "Mounted");
  ASSERT_TRUE(mounted);
  sql(**mounted, "INSERT INTO watch_directories (path) VALUES ('/media/mounted')");
  state->libraries.register_library(*mounted);

  LogCapture log;
  allow_watched_asset_dirs(*state);
  EXPECT_TRUE(scope->is_allowed("/media/primary/a/b.png"));
  EXPECT_TRUE(scope->is_allowed("/media/mounted/c.mp4"));
  EXPECT_FALSE(scope->is_allowed("/media/other/c.mp4"));
  EXPECT_TRUE(log.contains(
      "[varnica_lib::server::state][WARN] [AssetScope] Failed to allow 'relative/dir': "));
}

void run_worker(Runtime& runtime, std::shared_ptr<AppState> state) {
  // The coroutine runs on the runtime's own threads while get() blocks the test until it ends; an
  // exception thrown inside it is rethrown here.
  auto done = boost::asio::co_spawn(runtime.io(), run_startup_worker(std::move(state)),
                                    boost::asio::use_future);
  done.get();
}

TEST_F(StartupTest, WorkerMountsThenGrantsTheMountedLibrariesFolders) {
  const std::string uuid = make_library("auto");
  {
    // The folder already holds the library made above, so this reaches the same one again to add a
    // watched folder. The lookup by uuid at the end depends on its identity being unchanged.
    auto library = db::create_library(others / "auto", "x");
    ASSERT_TRUE(library);
    sql(**library, "INSERT INTO watch_directories (path) VALUES ('/media/auto')");
  }
  record(uuid, "Auto", others / "auto", 1, 0);
  auto scope = std::make_shared<shell::AssetScope>();
  state->asset_scope.set(scope);

  run_worker(runtime, state);
  EXPECT_NE(state->libraries.get_library(uuid), nullptr);
  // This folder is listed only in the mounted library, so it can be allowed only if mounting
  // finished before the grants were collected.
  EXPECT_TRUE(scope->is_allowed("/media/auto/x.png"));
}

TEST_F(StartupTest, WorkerGoesOnAfterAFailedAutoMount) {
  // Only the table for mounting is removed; the watched folders stay readable, so the second step
  // can still succeed after the first has failed.
  sql(*state->libraries.primary(), "DROP TABLE mounted_libraries");
  sql(*state->libraries.primary(), "INSERT INTO watch_directories (path) VALUES ('/media/p')");
  auto scope = std::make_shared<shell::AssetScope>();
  state->asset_scope.set(scope);

  LogCapture log;
  run_worker(runtime, state);
  EXPECT_TRUE(log.contains("[varnica_lib][ERROR] [Libraries] Auto-mount failed: "));
  EXPECT_TRUE(scope->is_allowed("/media/p/x.png"));
}

}  // namespace
}  // namespace varnica::app
