// What the directory watcher needs of the rest of the program: the runtime, the open
// libraries, the importer, the task queue, the event bus and the asset scope. The start-up
// worker fills it from the application state once; tests fill it with their own parts.
// Immutable once built, so any thread may read it.
#pragma once
#include "core/app_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::db {
struct Library;
}
namespace varnica::services {
struct EventChannels;
}

namespace varnica::services::directory_watcher {

using LibraryPtr = std::shared_ptr<db::Library>;

inline constexpr std::string_view kLogTarget = "varnica_lib::services::directory_watcher";

struct WatcherTimings {
  std::chrono::milliseconds settle{1000};          // before an import's stability check
  std::chrono::milliseconds stability{500};        // between its two size readings
  std::chrono::milliseconds unstable_extra{2000};  // once more when the size changed
  std::chrono::milliseconds busy_retry_step{500};  // times the number of the failed attempt
  std::chrono::milliseconds parent_poll{30000};    // between examinations of parent folders
};

struct WatcherServices {
  boost::asio::any_io_executor executor;         // timers and the watcher's coroutines
  boost::asio::thread_pool* blocking = nullptr;  // database and file work
  // Every open library, the primary one first.
  std::function<std::vector<LibraryPtr>()> all_libraries;
  // A fast import of one file into the directory's database, with the metadata extraction
  // of a new image queued: true when a new image was written, false for a known path or
  // content and for a path that is no longer a file.
  std::function<AppResult<bool>(const LibraryPtr&, const std::string& path, std::int64_t directory_id)>
      import_file;
  // Queues a task: its id, or nothing when an equivalent task already waits.
  std::function<AppResult<std::optional<std::int64_t>>(std::string_view type,
                                                       const nlohmann::json& payload, int priority)>
      enqueue_task;
  // Its library channel carries the watcher's and the importer's events.
  std::shared_ptr<EventChannels> events;
  // Opens a folder (and everything below it) to the window's asset scope.
  std::function<void(const std::string& path)> allow_asset_directory;
  WatcherTimings timings;
  // Watch imports running at once: below a directory pool's 5 connections, so a burst of
  // new files queues here instead of timing out on the pool.
  std::size_t import_concurrency = 4;
};

}  // namespace varnica::services::directory_watcher
