// What a user sees of and does to the task queue: its summary, a page of its tasks, cancelling
// one task, retrying the failed ones, and the clean-ups. Each works on the `task_queue` table
// of the primary library's main database through one pooled connection. Blocking; run on the
// blocking pool, from any thread.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "db/pool.hpp"
#include "services/task_queue/control.hpp"
#include "services/viewer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::services::task_queue {

// The folders whose tasks a viewer may see, as (library key, directory id) pairs, the key
// being the library's uuid (and "primary" as well for the primary library); nullopt when
// every task may be seen.
using TaskFolders = std::optional<std::vector<std::pair<std::string, std::int64_t>>>;

// {"by_status", "pending_by_type", "recent_failures"}: the count of each status, the count of
// each type still pending or processing, and the last ten failures. With `folders`, of the
// tasks whose payload names one of them only, as queue_page lists them.
AppResult<nlohmann::json> queue_summary(db::ConnectionPool& pool, const TaskFolders& folders);

// The folders of `libraries` (the primary one first, as the registry lists them) that
// `viewer` may see.
AppResult<TaskFolders> task_folders_visible_to(
    const std::vector<std::shared_ptr<db::Library>>& libraries, const Viewer& viewer);

// {"tasks", "total"}: the tasks of the given status and type, running first, then waiting,
// failed, cancelled and completed, each by priority and newest first. A page holds 1 to 200
// tasks (50 when no limit is given) and never starts before the first. With `folders`, only
// the tasks whose payload names one of them by `library_id` (absent: "primary") and
// `directory_id` are listed and counted.
AppResult<nlohmann::json> queue_page(db::ConnectionPool& pool,
                                     const std::optional<std::string>& status,
                                     const std::optional<std::string>& task_type,
                                     std::optional<std::int64_t> limit,
                                     std::optional<std::int64_t> offset,
                                     const TaskFolders& folders = std::nullopt);

// Cancels the task and returns the status it had; a running one has its token cancelled.
// NotFound "Task {id} not found", BadRequest "Task {id} is already {status}" for a completed
// or cancelled one.
AppResult<std::string> cancel_queued_task(db::ConnectionPool& pool, RunningTasks& running,
                                          std::int64_t task_id);

// Makes every failed task pending again with no attempts; the number retried.
AppResult<int> retry_failed(db::ConnectionPool& pool);

// Deletes the finished (completed, failed, cancelled) tasks that finished over `hours` ago
// (24 when absent); a negative value deletes nothing. The number deleted.
AppResult<int> delete_finished_tasks(db::ConnectionPool& pool, std::optional<std::int64_t> hours);
// Deletes every pending task.
AppResult<int> delete_pending_tasks(db::ConnectionPool& pool);
// Deletes the pending tag tasks whose payload names folder `directory_id` of `library` (the
// payload's `library_id` as payload_library_key reads it). `primary` holds the queue.
AppResult<int> delete_directory_pending_tag_tasks(const db::Library& primary,
                                                  const db::Library& library,
                                                  std::int64_t directory_id);

// The pending tag tasks of each folder, by (queue_library_key of its library, directory id);
// a payload that names no folder (no integer "directory_id") is not counted.
struct PendingTagTasks {
  std::map<std::pair<std::string, std::int64_t>, std::int64_t> by_folder;
  std::int64_t of(std::string_view library_key, std::int64_t directory_id) const;
};
AppResult<PendingTagTasks> count_pending_tag_tasks(const db::Library& primary);
// Deletes the pending tasks that repeat an older pending one of the same type and payload
// text, then those that fold_duplicate_picture_tasks finds (`libraries`: the open ones, the
// primary library first). The number deleted.
AppResult<int> delete_duplicate_pending_tasks(
    const std::vector<std::shared_ptr<db::Library>>& libraries);
// Fails the pending tasks (of `task_type` only, when given) with "Cancelled by user".
AppResult<int> fail_pending_tasks(db::ConnectionPool& pool,
                                  const std::optional<std::string>& task_type);
// Deletes every task.
AppResult<int> delete_all_tasks(db::ConnectionPool& pool);

}  // namespace varnica::services::task_queue
