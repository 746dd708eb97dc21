// A real server over a temporary library, with SQL helpers for its main and directory
// databases, for the tests of the routes that act on single images.
#pragma once
#include "app/startup_worker.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"
#include "routes/library_server_fixture.hpp"
#include "services/directory_watcher/watcher.hpp"
#include "support/app_test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace varnica::test {

class LibraryRoutesTest : public LibraryServerTest {
 protected:
  std::string dir_text(std::int64_t directory_id, const std::string& sql) {
    auto conn = *(*library().directory_dbs.create_directory_pool(directory_id))->get();
    auto v = conn->query_value<std::string>(sql);
    return v && *v ? **v : "";
  }
  std::string main_text(const std::string& sql) {
    auto conn = *library().pool->get();
    auto v = conn->query_value<std::string>(sql);
    return v && *v ? **v : "";
  }
  // Runs the start-up worker, as the program does, and waits until the directory watcher
  // watches `watches` directories and their start-up reconciliation scans have run.
  void start_watcher(std::size_t watches) {
    boost::asio::co_spawn(server_.runtime().executor(),
                          app::run_startup_worker(server_.shared_state()), boost::asio::detached);
    const std::string scans = std::to_string(watches);
    for (int i = 0; i < 6000; ++i) {
      auto watcher = server_.state().watcher.get();
      if (watcher && watcher->watched_keys().size() == watches &&
          main_text("SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory'") == scans &&
          main_text("SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") ==
              "0") {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the watcher did not start";
  }

  // The "detail" of an error answer, "" for a success.
  static std::string detail(const HttpResponse& r) {
    return r.status == 200 ? std::string() : r.json().value("detail", "");
  }
};

}  // namespace varnica::test
