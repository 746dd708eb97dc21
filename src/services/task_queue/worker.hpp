// The queue's workers: start-up of the queue, the worker loop (claim, announce, execute,
// record, announce) and the dispatch of a task to its body. Workers are coroutines on the
// context's executor; every database and file step runs as a job on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "services/task_queue/context.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::task_queue {

// The most workers the queue runs, whatever the environment asks for.
inline constexpr std::size_t kMaxWorkers = 64;

// An unsigned decimal count: optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view text);

// The number of queue workers: `env_value` (VARNICA_TASK_QUEUE_WORKERS) when it is a count,
// else the "task_queue_workers" row of a `settings` table of the main database when there
// is one, else half the processors when that is 3 or more, else 2. 0 becomes 1; more than
// kMaxWorkers becomes kMaxWorkers with a Warn line.
std::size_t task_queue_worker_count(const std::optional<std::string>& env_value,
                                    db::ConnectionPool& main_pool, unsigned processors);

// Starts the queue once: sets `running`, resets tasks left "processing", and starts the
// workers, then the tag and age guardians, on the context's executor. A second start only logs "[TaskQueue] Already running".
boost::asio::awaitable<void> start_task_queue(std::shared_ptr<const TaskContext> context);

// The program's stop: clears `running`, lets no worker claim another task, cancels the running
// tasks and wakes the idle workers, which end. A task cut this way is put back to "pending"
// when its body returns. Any thread; idempotent.
void stop_task_queue(TaskQueueControl& control);

// Waits until no worker of a stopped queue is claiming, running or recording a task, or until
// `limit` after stop_task_queue; true when none is. A task still running then stays
// "processing" in the table, which the next start resets to "pending".
bool wait_for_task_queue(TaskQueueControl& control, std::chrono::steady_clock::duration limit);

// Chooses the task's library and runs the body of its type on the blocking pool. Success
// means the task is done. The arguments must outlive the returned operation.
boost::asio::awaitable<AppResult<void>> execute_task(const TaskContext& context,
                                                     const std::string& task_type,
                                                     const nlohmann::json& payload,
                                                     const CancellationToken& token);

}  // namespace varnica::services::task_queue
