// The directory watcher's handle as the directory routes' WatcherHooks. Built once the
// watcher runs; the hooks may be called from any thread but the runtime's I/O threads.
#pragma once
#include "services/directories/collaborators.hpp"

#include <memory>

namespace varnica::services::directory_watcher {
class DirectoryWatcher;
}

namespace varnica::services::directories {

std::shared_ptr<const WatcherHooks> watcher_hooks(
    std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher);

}  // namespace varnica::services::directories
