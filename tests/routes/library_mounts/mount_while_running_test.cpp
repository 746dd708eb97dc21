// A library mounted and unmounted while the program runs, through the real server with the
// start-up worker's watcher and task queue: mounted, its folder is watched and reconciled;
// unmounted, it lets go of its folder and files and its tasks wait until it is back. The
// folder keeps its pictures in its own database or in the library's main database.
#include "app/startup_worker.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"
#include "routes/folder_storage/two_folder_library.hpp"
#include "services/directory_watcher/watcher.hpp"
#include "services/task_queue/control.hpp"
#include "services/task_queue/task_store.hpp"
#include "support/app_test_server.hpp"
#include "support/eventually.hpp"
#include "support/image_fixture.hpp"
#include "support/library_sql.hpp"
#include "support/log_capture.hpp"
#include "support/open_files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

namespace varnica::routes::library_mounts {
namespace {

using nlohmann::json;
using test::open_files_below;
using test::Storage;
namespace fs = std::filesystem;

using test::eventually;

class MountWhileRunning : public ::testing::TestWithParam<Storage> {
 protected:
  void SetUp() override {
    fs::create_directories(primary_folder());
    fs::create_directories(second_folder());
    {  // The second library on disk, with one watched folder of id 1, as the primary's.
      auto second = db::create_library(second_root_.path(), "made");
      ASSERT_TRUE(second) << second.error().message;
      test::main_exec(**second, folder_row(second_folder(), GetParam()));
    }
    test::main_exec(primary(), folder_row(primary_folder(), Storage::Own));
    boost::asio::co_spawn(server_.runtime().executor(),
                          app::run_startup_worker(server_.shared_state()), boost::asio::detached);
    ASSERT_TRUE(eventually([&] { return watched(primary().uuid) && queue_idle(); }));
  }

  static std::string folder_row(const fs::path& folder, Storage storage) {
    return "INSERT INTO watch_directories (id, path, name, storage) VALUES (1, '" +
           folder.string() + "', 'd1', '" + (storage == Storage::Own ? "own" : "main") + "')";
  }

  db::Library& primary() { return *server_.state().libraries.primary(); }
  fs::path primary_folder() const { return media_.path() / "primary"; }
  fs::path second_folder() const { return media_.path() / "second"; }

  json ok(const std::string& method, const std::string& target, const json& body = nullptr) {
    auto r = server_.client().request(method, target, body.is_null() ? "" : body.dump(),
                                      {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << r.body;
    return r.status == 200 ? r.json() : json();
  }

  // The names of the files listed in the library.
  std::set<std::string> listed(const std::string& library_id) {
    std::set<std::string> names;
    auto r = server_.client().get("/api/images?per_page=100&library_id=" + library_id);
    if (r.status != 200) return names;
    for (const json& item : r.json().value("images", json::array()))
      names.insert(fs::path(item.value("file_path", "")).filename().string());
    return names;
  }
  bool lists(const std::string& library_id, const std::string& name) {
    return listed(library_id).contains(name);
  }

  bool watched(const std::string& library_uuid) {
    auto watcher = server_.state().watcher.get();
    if (!watcher) return false;
    for (const auto& [uuid, id] : watcher->watched_keys())
      if (uuid == library_uuid) return true;
    return false;
  }

  std::string queue_text(const std::string& sql) {
    auto conn = primary().pool->get();
    auto v = (*conn)->query_value<std::string>(sql);
    return v && *v ? **v : "";
  }
  // Nothing pending or processing but the task `except`.
  bool queue_idle(std::int64_t except = 0) {
    return queue_text(
               "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing') "
               "AND id != " +
               std::to_string(except)) == "0";
  }
  std::string task_column(std::int64_t id, const std::string& column) {
    return queue_text("SELECT " + column + " FROM task_queue WHERE id = " + std::to_string(id));
  }

  static void drop(const fs::path& file, int shade) {
    test::write_solid_image(file, 40, 30, {20.0 * shade, 90, 60});
  }

  test::AppTestServer server_;
  test::TempDir media_;
  test::TempDir second_root_;
};

TEST_P(MountWhileRunning, UnmountLetsTheLibraryGoAndMountingWatchesItAgain) {
  drop(second_folder() / "a.png", 1);
  const std::string uuid = ok("POST", "/api/libraries",
                              {{"path", second_root_.path().string()}, {"name", "Second"}})["uuid"];
  ASSERT_FALSE(uuid.empty());
  // Mounted while running: the reconciling scan finds the file already there, the watch a new one.
  ASSERT_TRUE(eventually([&] { return lists(uuid, "a.png"); })) << "no reconciling scan";
  EXPECT_TRUE(watched(uuid));
  drop(second_folder() / "b.png", 2);
  ASSERT_TRUE(eventually([&] { return lists(uuid, "b.png") && queue_idle(); }));

  ASSERT_FALSE(open_files_below(second_root_.path()).empty()) << "the probe sees no open database";
  EXPECT_EQ(ok("POST", "/api/libraries/" + uuid + "/unmount")["was_mounted"], true);
  EXPECT_FALSE(watched(uuid));
  EXPECT_TRUE(eventually([&] { return open_files_below(second_root_.path()).empty(); }))
      << open_files_below(second_root_.path()).front();

  // Its task waits; a file dropped into its folder reaches nothing. The primary library's
  // file, dropped and imported through the same watcher and queue, shows both had their turn.
  auto waiting = services::task_queue::enqueue_task(
      primary(), server_.state().task_queue_control->wake, "verify_files",
      {{"directory_id", 1}, {"library_id", uuid}}, 0);
  ASSERT_TRUE(waiting && *waiting);
  const std::int64_t task = **waiting;
  test::LogCapture log;
  drop(second_folder() / "c.png", 3);
  drop(primary_folder() / "p.png", 4);
  ASSERT_TRUE(eventually([&] { return lists("primary", "p.png") && queue_idle(task); }));
  EXPECT_FALSE(log.contains("c.png"));
  EXPECT_EQ(task_column(task, "status"), "pending");
  EXPECT_EQ(task_column(task, "attempts"), "0");
  EXPECT_EQ(open_files_below(second_root_.path()), std::vector<std::string>{});

  {  // As a library made before orientation was read: its folder owes the one check.
    auto second = db::create_library(second_root_.path(), "made");
    ASSERT_TRUE(second) << second.error().message;
    test::main_exec(**second, "INSERT INTO orientation_checks (directory_id) VALUES (1)");
  }

  // Mounted again: the task runs, the reconciling scan takes the file dropped meanwhile and
  // the watch the next one; the owed check is queued as at start-up.
  EXPECT_EQ(ok("POST", "/api/libraries/" + uuid + "/mount")["message"], "Library 'Second' mounted");
  EXPECT_TRUE(eventually([&] {
    return queue_text("SELECT status FROM task_queue WHERE task_type = 'correct_orientation' "
                      "AND payload LIKE '%" + uuid + "%'") == "completed";
  }));
  EXPECT_TRUE(eventually([&] { return task_column(task, "status") == "completed"; }))
      << task_column(task, "error_message");
  ASSERT_TRUE(eventually([&] { return lists(uuid, "c.png"); }));
  drop(second_folder() / "d.png", 5);
  EXPECT_TRUE(eventually([&] { return lists(uuid, "d.png"); }));
  EXPECT_EQ(listed(uuid), (std::set<std::string>{"a.png", "b.png", "c.png", "d.png"}));

  // Removed, it is let go as by an unmount.
  ASSERT_TRUE(eventually([&] { return queue_idle(); }));
  ok("DELETE", "/api/libraries/" + uuid);
  EXPECT_FALSE(watched(uuid));
  EXPECT_TRUE(eventually([&] { return open_files_below(second_root_.path()).empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Storages, MountWhileRunning,
                         ::testing::Values(Storage::Own, Storage::Main), [](const auto& info) {
                           return info.param == Storage::Own ? std::string("OwnDatabase")
                                                             : std::string("MainDatabase");
                         });

}  // namespace
}  // namespace varnica::routes::library_mounts
