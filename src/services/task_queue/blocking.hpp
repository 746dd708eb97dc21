// Running one task step as a job on the blocking pool from a worker coroutine.
#pragma once
#include "core/runtime.hpp"
#include "core/app_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <type_traits>

namespace varnica::services::task_queue {

// The text of a blocking job that ended abnormally: "Task join error: {cause}".
AppError task_join_error(const std::string& cause);

// Runs `job` (returning an AppResult) on `pool` and gives its result; a job that ends
// abnormally gives task_join_error.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_task_job(boost::asio::thread_pool& pool, F job) {
  auto joined = co_await run_blocking(pool, std::move(job));
  if (!joined) co_return task_join_error(joined.error().message);
  co_return std::move(*joined);
}

}  // namespace varnica::services::task_queue
