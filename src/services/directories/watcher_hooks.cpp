/*
 * Adapts a running directory watcher to the callbacks that the directory routes use. Each hook
 * holds its own shared_ptr, so the watcher lives at least as long as a copy of any hook, and
 * either forwards to a watcher function or works on the watcher's parent-folder map.
 */
#include "services/directories/watcher_hooks.hpp"

#include "services/directory_watcher/watcher.hpp"
#include "services/parent_watcher.hpp"

namespace varnica::services::directories {

std::shared_ptr<const WatcherHooks> watcher_hooks(
    std::shared_ptr<services::directory_watcher::DirectoryWatcher> watcher) {
  namespace dw = services::directory_watcher;
  auto hooks = std::make_shared<WatcherHooks>();
  hooks->watch = [watcher](std::int64_t id, const std::string& path, bool recursive,
                           const LibraryPtr& library) {
    dw::watch_directory(*watcher, id, path, recursive, library);
  };
  hooks->unwatch = [watcher](const db::Library& library, std::int64_t id) {
    dw::unwatch_directory(*watcher, library, id);
  };
  hooks->refresh = [watcher] { dw::refresh_watches(*watcher); };
  hooks->register_parent = [watcher](const std::string& path, const ParentRegistration& r) {
    services::register_parent_directory(watcher->parents(), path, r.recursive, r.auto_tag,
                                        r.auto_age_detect, r.library);
  };
  hooks->take_parent = [watcher](const std::string& path) -> std::optional<ParentRegistration> {
    auto& parents = watcher->parents();
    // Finding, copying and erasing share one lock, so of two callers taking the same path only one
    // gets the registration and the other gets nullopt.
    std::lock_guard lock(parents.mu);
    const auto it = parents.entries.find(path);
    if (it == parents.entries.end()) return std::nullopt;
    // Copied first, because the erase destroys the entry.
    ParentRegistration taken{it->second.recursive, it->second.auto_tag, it->second.auto_age_detect,
                             it->second.library};
    parents.entries.erase(it);
    return taken;
  };
  return hooks;
}

}  // namespace varnica::services::directories
