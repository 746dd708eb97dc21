// A real application state with the directory routes on their own router, and recording
// stand-ins for the task queue, the watcher and the single-directory verify and repair, so
// route tests see every call the routes make. Use from one test thread.
#pragma once
#include "http/router.hpp"
#include "services/directories/collaborators.hpp"
#include "support/app_test_server.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace varnica::routes::directories {

using namespace services::directories;

struct RecordedTask {
  std::string type;
  nlohmann::json payload;
  std::int32_t priority = 0;
};

struct Recorder {
  std::vector<RecordedTask> tasks;
  std::vector<std::string> watcher_calls;  // "watch 1 /p r", "unwatch 1", "refresh"
  std::map<std::string, ParentRegistration> parents;
  bool watcher_running = true;
};

class DirectoryFixture {
 public:
  DirectoryFixture();

  struct Answer {
    int status = 0;
    std::string body;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
  };
  Answer call(http::Method method, const std::string& target, const std::string& body = "",
              const std::string& peer_ip = "127.0.0.1",
              const std::string& content_type = "application/json");

  // Inserts a watch_directories row of the primary library from column = SQL value pairs.
  std::int64_t insert_row(const std::string& columns, const std::string& values);
  void exec(const std::string& sql);
  std::int64_t query(const std::string& sql);

  test::AppTestServer server;
  test::TempDir files;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<DirectoryServices> services = std::make_shared<DirectoryServices>();

 private:
  http::Router router_;
};

}  // namespace varnica::routes::directories
