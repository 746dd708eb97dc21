// What the directory routes need of the task queue, the directory watcher and the
// single-directory maintenance operations, as plain callbacks. The route registration fills
// it from the application state; tests fill it with their own recorders. Immutable once
// built, so any thread may read it.
#pragma once
#include "core/app_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::db {
struct Library;
}

namespace varnica::services::directories {

using LibraryPtr = std::shared_ptr<db::Library>;

// A parent folder's registration in the watcher's polling map.
struct ParentRegistration {
  bool recursive = true;
  bool auto_tag = true;
  bool auto_age_detect = false;
  LibraryPtr library;
};

// The directory watcher as the routes use it. Only handed out once the watcher runs.
struct WatcherHooks {
  std::function<void(std::int64_t id, const std::string& path, bool recursive,
                     const LibraryPtr& library)>
      watch;
  std::function<void(const db::Library& library, std::int64_t id)> unwatch;
  std::function<void()> refresh;
  // Adds or replaces the registration of exactly `path`.
  std::function<void(const std::string& path, const ParentRegistration&)> register_parent;
  // Removes the registration of exactly `path` and gives it back, when there was one.
  std::function<std::optional<ParentRegistration>(const std::string& path)> take_parent;
};

struct DirectoryServices {
  // Queues a task: its id, or nothing when an equivalent task already waits. Empty while the
  // task queue is not part of the program; the routes then answer Internal.
  std::function<AppResult<std::optional<std::int64_t>>(
      std::string_view type, const nlohmann::json& payload, std::int32_t priority)>
      enqueue_task;
  // The watcher, or null while it has not started (the routes then skip their watch calls).
  std::function<std::shared_ptr<const WatcherHooks>()> watcher;
  // The single-directory verify and repair: their result objects, or their errors.
  std::function<AppResult<nlohmann::json>(const LibraryPtr&, std::int64_t directory_id)>
      verify_directory;
  std::function<AppResult<nlohmann::json>(const LibraryPtr&, std::int64_t directory_id)>
      repair_directory;

  std::shared_ptr<const WatcherHooks> current_watcher() const {
    return watcher ? watcher() : nullptr;
  }
};

// The Internal error of a route whose collaborator is not part of the program yet.
AppError service_unavailable_error(std::string_view what);

}  // namespace varnica::services::directories
