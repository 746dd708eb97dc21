// A primary library in a temporary folder with the queue control beside it, and helpers to
// read the task table.
#pragma once
#include "db/library.hpp"
#include "services/task_queue/control.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnica::test {

class LibraryFixture {
 public:
  LibraryFixture();

  // A further library in its own temporary folder, mounted in the registry.
  std::shared_ptr<db::Library> mount_library();
  // Adds a watched directory row to `library` (the primary one by default); its id.
  std::int64_t add_directory(const std::string& path, bool auto_age_detect = false,
                             db::Library* library = nullptr);
  db::PooledConnection main_connection();

  // One column of a task row as text ("" for NULL).
  std::string task_column(std::int64_t task_id, const std::string& column);
  std::int64_t count_tasks(const std::string& where = "1");

  TempDir dir;
  std::vector<std::unique_ptr<TempDir>> extra_dirs;
  std::shared_ptr<db::Library> primary;
  std::unique_ptr<db::LibraryRegistry> registry;
  std::shared_ptr<services::task_queue::TaskQueueControl> control;
};

}  // namespace varnica::test
