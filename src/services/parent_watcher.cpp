/*
 * Polls the registered parent folders and turns a subfolder that no open library watches into a
 * watched directory of its own. run_parent_watcher waits one interval, then calls
 * poll_parent_directories, which copies the registered entries and lists each parent's subfolders.
 * For a new one it inserts a row, queues a scan, starts a file watch and sends an event. Disk and
 * database work runs on the blocking pool, one awaited call at a time. The map of parents is
 * shared with the register and unregister functions, and its mutex is held only while the map is
 * copied or changed.
 */
#include "services/parent_watcher.hpp"

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "db/folder_storage.hpp"
#include "db/library.hpp"
#include "services/directory_watcher/watcher.hpp"
#include "services/events.hpp"
#include "services/file_tracker.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <filesystem>

namespace varnica::services {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using directory_watcher::kLogTarget;
using directory_watcher::LibraryPtr;
using directory_watcher::WatcherServices;
using directory_watcher::WatcherState;

namespace {

constexpr std::string_view kScanTask = "scan_directory";
constexpr int kScanPriority = 300;
constexpr std::string_view kUnknownName = "Unknown";

// The immediate subfolders of a parent (links to folders count), in listing order.
std::vector<NewSubdirectory> list_subfolders(const std::string& parent, const ParentEntry& entry) {
  std::vector<NewSubdirectory> out;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  // An error on opening the parent or on stepping ends the loop, and the subfolders found so far
  // are returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path listed = fs::path(parent) / it->path().filename();
    std::error_code dir_ec;
    // is_directory follows links, so a link to a folder passes and a broken link does not. Its
    // error goes into a separate code, because one in `ec` would end the whole listing.
    if (!fs::is_directory(listed, dir_ec)) continue;
    std::error_code canon_ec;
    fs::path canonical = fs::canonical(listed, canon_ec);
    std::string name = listed.filename().native();
    // The path is the resolved one, since is_path_watched compares paths as exact text, while the
    // name stays that of the entry: a link `pics` to /data/photos gives the path /data/photos and
    // the name `pics`. When the path cannot be resolved, the listed one is used.
    out.push_back({utf8_lossy(canon_ec ? listed.native() : canonical.native()),
                   is_valid_utf8(name) ? name : std::string(kUnknownName), parent, entry});
  }
  return out;
}

// The open library of the entry's uuid: a library unmounted since it was registered is not
// polled (its rows are no longer consulted, so every cycle would try to add its folders again).
LibraryPtr open_library_of(const std::vector<LibraryPtr>& open, const LibraryPtr& library) {
  for (const LibraryPtr& l : open) {
    // Compared by uuid and not by pointer, so a library that was closed and opened again is found
    // even as a different object.
    if (l->uuid == library->uuid) return l;
  }
  return nullptr;
}

}  // namespace

void register_parent_directory(ParentDirectoryMap& parents, const std::string& path,
                               bool recursive, bool auto_tag, bool auto_age_detect,
                               LibraryPtr library) {
  std::lock_guard lock(parents.mu);
  // Registering a path again replaces its library and flags.
  parents.entries[path] = ParentEntry{std::move(library), recursive, auto_tag, auto_age_detect};
  log_info(kLogTarget, "[ParentWatcher] Registered parent directory for polling: " + path);
}

void unregister_parent_directory(ParentDirectoryMap& parents, const std::string& path) {
  std::lock_guard lock(parents.mu);
  if (parents.entries.erase(path) > 0) {
    log_info(kLogTarget, "[ParentWatcher] Removed parent directory: " + path);
  }
}

bool is_path_watched(const std::vector<LibraryPtr>& libraries, const std::string& path) {
  // Looks through all the given libraries, not just the parent's, so a folder already watched in
  // another library is not added a second time.
  for (const LibraryPtr& library : libraries) {
    auto conn = library->pool->get();
    if (!conn) continue;
    auto n = (*conn)->query_value<std::int64_t>(
        "SELECT COUNT(*) FROM watch_directories WHERE path = ?1", path);
    if (n && n->value_or(0) > 0) return true;
  }
  return false;
}

Result<std::int64_t> auto_add_subdirectory(const WatcherServices& services,
                                           const NewSubdirectory& sub) {
  db::Library& library = *sub.flags.library;
  auto conn = VARNICA_TRY(library.pool->get());
  const std::string created_at = rfc3339_utc(std::chrono::system_clock::now());
  VARNICA_TRY(conn->execute(
      "INSERT INTO watch_directories (path, name, enabled, recursive, auto_tag, auto_age_detect, "
      "parent_path, created_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7)",
      sub.path, sub.name, sub.flags.recursive, sub.flags.auto_tag, sub.flags.auto_age_detect,
      sub.parent_path, created_at));
  // Read before anything else is inserted on this connection, as a later insert would change it.
  // The mount point, the storage choice, the folder's database and the scan task all need this id.
  const std::int64_t id = conn->last_insert_rowid();
  record_mount_point(*conn, id, sub.path);
  VARNICA_TRY_VOID(db::write_folder_storage(*conn, id, db::FolderStorage::OwnDatabase));
  VARNICA_TRY(library.directory_dbs.create_directory_pool(id));

  nlohmann::json payload = {{"directory_id", id},
                            {"directory_path", sub.path},
                            {"fast_import", true},
                            {"library_id", library.uuid},
                            {"recursive", sub.flags.recursive}};
  // Queued last, after the row and the folder's own database exist: an error in creating either
  // returns before this point, so no scan is queued for a folder without them.
  auto queued = services.enqueue_task(kScanTask, payload, kScanPriority);
  if (!queued) return Error::other(queued.error().text());
  return id;
}

asio::awaitable<void> poll_parent_directories(std::shared_ptr<WatcherState> state) {
  const WatcherServices& s = *state->services;
  std::vector<std::pair<std::string, ParentEntry>> parents;
  {
    // Copied so that the lock is not held across a co_await, where the coroutine may resume on
    // another thread than the one that locked it. A parent unregistered during the cycle is still
    // polled in this one.
    std::lock_guard lock(state->parents.mu);
    parents.assign(state->parents.entries.begin(), state->parents.entries.end());
  }
  auto open = co_await run_blocking(*s.blocking, [&] { return s.all_libraries(); });
  if (!open) co_return;

  for (auto& [parent, entry] : parents) {
    // Replaces the registered pointer in the copy with the open library's. list_subfolders copies
    // the entry into each subfolder, so the add and the watch below work on the open library too.
    entry.library = open_library_of(*open, entry.library);
    if (!entry.library) continue;
    auto subfolders = co_await run_blocking(
        *s.blocking, [&] { return list_subfolders(parent, entry); });
    if (!subfolders) continue;
    for (const NewSubdirectory& sub : *subfolders) {
      auto watched = co_await run_blocking(
          *s.blocking, [&] { return is_path_watched(*open, sub.path); });
      if (watched && *watched) continue;
      log_info(kLogTarget, fmt::format("[ParentWatcher] New subdirectory detected: {} (in {})",
                                       sub.name, parent));
      auto added = co_await run_blocking(*s.blocking, [&] { return auto_add_subdirectory(s, sub); });
      // The result has two layers: `added` tells whether the blocking call itself went through,
      // `*added` whether the folder was added. A failure in either skips this subfolder and goes
      // on with the next.
      if (!added) {
        log_error(kLogTarget, "[ParentWatcher] Task error: " + added.error().message);
        continue;
      }
      if (!*added) {
        log_error(kLogTarget, fmt::format("[ParentWatcher] Failed to auto-add directory {}: {}",
                                          sub.path, added->error().message));
        continue;
      }
      const std::int64_t id = **added;
      log_info(kLogTarget,
               fmt::format("[ParentWatcher] Auto-added directory {} as id {}", sub.path, id));
      s.allow_asset_directory(sub.path);
      auto watch = co_await run_blocking(*s.blocking, [&] {
        return directory_watcher::create_directory_watch(*state, id, sub.path,
                                                         sub.flags.recursive, sub.flags.library);
      });
      // A failed watch is only logged: the row and the queued scan stand, so the event below is
      // still sent.
      if (watch && !*watch) {
        log_error(kLogTarget, fmt::format("[ParentWatcher] Failed to add file watcher for {}: {}",
                                          sub.path, watch->error().message));
      }
      emit_event(s.events->library, "directory_added", {{"id", id}, {"name", sub.name}, {"path", sub.path}});
    }
  }
}

asio::awaitable<void> run_parent_watcher(std::weak_ptr<WatcherState> weak) {
  while (true) {
    std::chrono::milliseconds interval;
    {
      // The strong pointer lives only for this block. Held across the wait, it would keep the
      // state alive, and the loop could not notice that its owner has let go.
      auto state = weak.lock();
      if (!state) co_return;
      interval = state->services->timings.parent_poll;
    }
    // The wait comes before the first poll as well, and the interval is read anew for each cycle.
    asio::steady_timer timer(co_await asio::this_coro::executor, interval);
    co_await timer.async_wait(asio::use_awaitable);
    auto state = weak.lock();
    if (!state) co_return;  // the watcher is gone (only ever in tests)
    co_await poll_parent_directories(std::move(state));
  }
}

}  // namespace varnica::services
