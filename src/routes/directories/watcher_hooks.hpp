// The directory watcher's handle as the directory routes' WatcherHooks. Built once the
// watcher runs; the hooks may be called from any thread but the runtime's I/O threads.
#pragma once
#include "routes/directories/services.hpp"

#include <memory>

namespace varnica::services::directory_watcher {
class DirectoryWatcher;
}

namespace varnica::routes::directories {

std::shared_ptr<const WatcherHooks> watcher_hooks(
    std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher);

}  // namespace varnica::routes::directories
