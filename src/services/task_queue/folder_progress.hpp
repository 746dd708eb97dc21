// The "task_progress" events of a task that works through one folder's pictures: its type,
// folder and library, and how far the named phase has come. Safe on any thread.
#pragma once
#include "db/library.hpp"
#include "services/task_queue/context.hpp"

#include <cstdint>
#include <string_view>

namespace varnica::services::task_queue {

class FolderProgress {
 public:
  FolderProgress(const TaskContext& ctx, std::string_view task_type, const db::Library& library,
                 std::int64_t directory_id)
      : ctx_(ctx), task_type_(task_type), library_(library), directory_id_(directory_id) {}

  void send(std::string_view phase, std::uint64_t processed, std::uint64_t total) const;

 private:
  const TaskContext& ctx_;
  std::string_view task_type_;
  const db::Library& library_;
  std::int64_t directory_id_;
};

}  // namespace varnica::services::task_queue
