/*
 * Keeps one notifier watch per enabled directory of the open libraries, and a map of parent
 * folders to poll, both in a WatcherState shared with the background work. start_directory_watcher
 * posts run_directory_watcher to the blocking pool, which starts the watches, registers the
 * parents, spawns the parent coroutine and then queues scans. Later calls add, drop or
 * resynchronise watches by library uuid and directory id. The two maps have a mutex each, and no
 * function here holds both at once. Loading and watching run on the calling thread, so it must be
 * one that may block.
 */
#include "services/directory_watcher/watcher.hpp"

#include "core/log.hpp"
#include "db/library.hpp"
#include "services/directory_watcher/import_gate.hpp"
#include "services/directory_watcher/watch_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

#include <set>

namespace varnica::services::directory_watcher {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kScanTask = "scan_directory";
constexpr int kScanPriority = 300;

const char* mode_name(bool recursive) { return recursive ? "recursive" : "flat"; }

// The enabled directories of one library.
Result<std::vector<EnabledDirectory>> load_library_directories(const LibraryPtr& library) {
  auto conn = library->pool->get();
  if (!conn) {
    return Error::other(fmt::format("DB error for library '{}': {}", library->name,
                                    conn.error().message));
  }
  auto st = (*conn)->prepare("SELECT id, path, recursive FROM watch_directories WHERE enabled = 1");
  if (!st) return Error::other("Query error: " + st.error().message);
  std::vector<EnabledDirectory> out;
  while (true) {
    auto more = st->step();
    if (!more) return Error::other("Query error: " + more.error().message);
    if (!*more) break;
    // A row without an id or a path cannot be watched; it is passed over without failing the load.
    if (st->is_null(0) || st->is_null(1)) continue;
    out.push_back({st->get_int64(0), st->get_text(1), st->get_int64(2) != 0, library});
  }
  return out;
}

struct ParentRow {
  std::string path;
  ParentEntry entry;
};

Result<std::vector<ParentRow>> load_library_parents(const LibraryPtr& library) {
  auto conn = library->pool->get();
  if (!conn) {
    return Error::other(fmt::format("DB error for library '{}': {}", library->name,
                                    conn.error().message));
  }
  // Grouping gives one row per parent folder, however many enabled directories name it.
  auto st = (*conn)->prepare(
      "SELECT parent_path, recursive, auto_tag, auto_age_detect\n"
      "FROM watch_directories\n"
      "WHERE parent_path IS NOT NULL AND enabled = 1\n"
      "GROUP BY parent_path");
  if (!st) return Error::other("Query error: " + st.error().message);
  std::vector<ParentRow> out;
  while (true) {
    auto more = st->step();
    if (!more) return Error::other("Query error: " + more.error().message);
    if (!*more) break;
    if (st->is_null(0)) continue;
    out.push_back({st->get_text(0), ParentEntry{library, st->get_int64(1) != 0,
                                                st->get_int64(2) != 0, st->get_int64(3) != 0}});
  }
  return out;
}

// The rows of every library; a library whose load fails is logged and passed over.
template <class Load>
auto load_from_each(const std::vector<LibraryPtr>& libraries, Load load, std::string_view failure) {
  // The call stands inside decltype and is never run, so an empty library list is fine here; it
  // only yields the vector type that load returns.
  std::remove_cvref_t<decltype(*load(libraries.front()))> all;
  for (const LibraryPtr& library : libraries) {
    auto rows = load(library);
    if (!rows) {
      log_error(kLogTarget, std::string(failure) + rows.error().message);
      continue;
    }
    all.insert(all.end(), rows->begin(), rows->end());
  }
  return all;
}

bool is_existing_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void reconcile(const WatcherServices& services, const EnabledDirectory& d) {
  auto started = std::chrono::steady_clock::now();
  // Without this check a folder that is absent, or is not a directory, would get a scan with
  // clean_deleted set.
  if (!is_existing_directory(d.path)) return;
  nlohmann::json payload = {{"clean_deleted", true},     {"directory_id", d.id},
                            {"directory_path", d.path},  {"fast_import", true},
                            {"library_id", d.library->uuid}, {"recursive", d.recursive}};
  // Two levels of result: an error means the queue refused the task, while an empty optional means
  // an equivalent task already waits, which is not a failure.
  auto queued = services.enqueue_task(kScanTask, payload, kScanPriority);
  if (!queued) {
    log_error(kLogTarget, fmt::format("[Watcher] Failed to queue startup reconciliation for "
                                      "directory {}: {}",
                                      d.id, queued.error().text()));
  } else if (*queued) {
    log_info(kLogTarget, fmt::format("[Watcher] Queued startup reconciliation for directory {} in {}",
                                     d.id, format_elapsed(std::chrono::steady_clock::now() - started)));
  } else {
    log_debug(kLogTarget,
              fmt::format("[Watcher] Startup reconciliation already queued for directory {}", d.id));
  }
}

}  // namespace

std::vector<WatchKey> DirectoryWatcher::watched_keys() {
  std::lock_guard lock(state_->watches.mu);
  std::vector<WatchKey> keys;
  for (const auto& [key, entry] : state_->watches.entries) keys.push_back(key);
  return keys;
}

// Picks the largest unit that fits and prints the rest as a decimal fraction without trailing
// zeros: 1'500'000 ns gives "1.5ms". Negative durations are clamped to zero.
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const Unit& u : units) {
    // The unit of size 1 takes whatever is left, so a zero duration ends there as "0ns".
    if (ns < u.size && u.size != 1) continue;
    std::string text = std::to_string(ns / u.size);
    if (u.digits > 0 && ns % u.size != 0) {
      // Padding to the unit's digits keeps leading zeros: 1'050'000 ns leaves 50'000, which
      // becomes "050000" and then "05", giving "1.05ms" and not "1.5ms". The remainder is not
      // zero, so stripping zeros stops before the string is empty.
      std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
      while (frac.back() == '0') frac.pop_back();
      text += "." + frac;
    }
    return text + u.name;
  }
  return "0ns";
}

// Unlike load_from_each, one unreadable library fails the whole load. refresh_watches depends on
// this: with a partial list it would take that library's watches for stale and remove them.
Result<std::vector<EnabledDirectory>> load_enabled_directories(const WatcherServices& services) {
  std::vector<EnabledDirectory> all;
  for (const LibraryPtr& library : services.all_libraries()) {
    auto dirs = VARNICA_TRY(load_library_directories(library));
    all.insert(all.end(), dirs.begin(), dirs.end());
  }
  return all;
}

Result<void> create_directory_watch(WatcherState& state, std::int64_t id, const std::string& path,
                                    bool recursive, const LibraryPtr& library) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Error::other("Directory does not exist: " + path);
  // The callback owns a copy of this context, whose shared pointers keep the services, gate and
  // library alive for as long as the notifier may call it.
  WatchContext ctx{state.services, state.gate, library, id};
  auto notifier = platform::ChangeNotifier::create(
      [ctx](const Result<platform::ChangeEvent>& event) { handle_watch_event(ctx, event); });
  if (!notifier) return Error::other("Failed to create watcher: " + notifier.error().message);
  auto watching = (*notifier)->watch(path, recursive);
  if (!watching) return Error::other("Failed to start watching: " + watching.error().message);
  // A symlinked folder that cannot be watched costs only a warning; the watch on the rest stands.
  for (const auto& skipped : *watching) {
    log_warn(kLogTarget, fmt::format("[Watcher] Failed to watch symlinked dir {}: {}",
                                     skipped.path.string(), skipped.error));
  }
  {
    // The notifier already runs, so an event may be handled before its entry is in the map; that
    // works because the handler uses only its context. Failures return above this point and so
    // leave an earlier watch for the same key in place.
    std::lock_guard lock(state.watches.mu);
    // A replaced watch (an overlapping creation for the same directory) ends here.
    state.watches.entries[WatchKey{library->uuid, id}] =
        WatchEntry{std::move(*notifier), path, library, recursive};
  }
  log_info(kLogTarget,
           fmt::format("[Watcher] Watching directory {} ({}) [{}]", id, path, mode_name(recursive)));
  return ok();
}

void watch_directory(DirectoryWatcher& watcher, std::int64_t id, const std::string& path,
                     bool recursive, const LibraryPtr& library) {
  if (auto r = create_directory_watch(watcher.state(), id, path, recursive, library); !r) {
    log_error(kLogTarget,
              fmt::format("[Watcher] Failed to add watch for directory {}: {}", id, r.error().message));
  }
}

// Erasing the entry drops the notifier it holds, which ends the watch. A directory that is not
// watched is left without a log line.
void unwatch_directory(DirectoryWatcher& watcher, const db::Library& library, std::int64_t id) {
  WatchMap& watches = watcher.state().watches;
  std::lock_guard lock(watches.mu);
  if (watches.entries.erase(WatchKey{library.uuid, id}) > 0) {
    log_info(kLogTarget, fmt::format("[Watcher] Removed watch for directory {}", id));
  }
}

void refresh_watches(DirectoryWatcher& watcher) {
  WatcherState& state = watcher.state();
  auto loaded = load_enabled_directories(*state.services);
  if (!loaded) {
    log_error(kLogTarget, "[Watcher] refresh: failed to load directories: " + loaded.error().message);
    return;
  }
  // Holds pointers into loaded, as does to_add below, so the loaded vector must neither change nor
  // go away before the last watch is created.
  std::map<WatchKey, const EnabledDirectory*> desired;
  for (const EnabledDirectory& d : *loaded) desired[WatchKey{d.library->uuid, d.id}] = &d;

  std::size_t stale = 0, changed = 0;
  std::vector<const EnabledDirectory*> to_add;
  {
    // The lock covers only the comparison and the erasing. It has to be released before the
    // creation loop, because create_directory_watch locks the same mutex.
    std::lock_guard lock(state.watches.mu);
    auto& entries = state.watches.entries;
    for (auto it = entries.begin(); it != entries.end();) {
      auto want = desired.find(it->first);
      if (want == desired.end()) {
        // Logged before the erase, which invalidates the iterator that the message reads.
        log_info(kLogTarget, fmt::format("[Watcher] refresh: removed stale watch for directory {}",
                                         it->first.second));
        it = entries.erase(it);
        ++stale;
      } else if (want->second->recursive != it->second.recursive) {
        log_info(kLogTarget, fmt::format("[Watcher] refresh: removed watch for directory {} "
                                         "(recursive flag changed)",
                                         it->first.second));
        // The recursive flag is fixed when a watch is created, so the entry is dropped here; the
        // loop below then finds its key absent and lists it for creation with the new flag.
        it = entries.erase(it);
        ++changed;
      } else {
        ++it;
      }
    }
    for (const auto& [key, d] : desired) {
      if (!entries.contains(key)) to_add.push_back(d);
    }
  }
  for (const EnabledDirectory* d : to_add) {
    if (auto r = create_directory_watch(state, d->id, d->path, d->recursive, d->library); !r) {
      log_error(kLogTarget, fmt::format("[Watcher] refresh: failed to add watch for directory {} "
                                        "({}): {}",
                                        d->id, d->path, r.error().message));
    }
  }
  // to_add also holds the directories dropped for a changed flag, so these are taken out of the
  // count: 5 to create with 2 changed logs as 2 re-added and 3 added. The comparison keeps the
  // unsigned subtraction from wrapping.
  std::size_t added = to_add.size() > changed ? to_add.size() - changed : 0;
  log_info(kLogTarget, fmt::format("[Watcher] refresh: watches synced (removed {}, re-added {}, "
                                   "added {}).",
                                   stale, changed, added));
}

namespace {

// Watches the libraries' enabled directories and registers their parent folders; gives the
// directories. One library that cannot be read is skipped, so the others are still watched.
std::vector<EnabledDirectory> watch_libraries(WatcherState& state,
                                              const std::vector<LibraryPtr>& libraries) {
  const auto directories = load_from_each(libraries, load_library_directories,
                                          "[Watcher] Failed to load directories: ");
  log_info(kLogTarget, fmt::format("[Watcher] Starting watches for {} directories", directories.size()));
  for (const EnabledDirectory& d : directories) {
    if (auto r = create_directory_watch(state, d.id, d.path, d.recursive, d.library); !r) {
      log_error(kLogTarget, fmt::format("[Watcher] Failed to watch directory {} ({}): {}", d.id,
                                        d.path, r.error().message));
    }
  }

  auto parents = load_from_each(libraries, load_library_parents,
                                "[Watcher] Failed to load parent directories: ");
  if (!parents.empty()) {
    log_info(kLogTarget,
             fmt::format("[Watcher] Registering {} parent directories for polling", parents.size()));
    std::lock_guard lock(state.parents.mu);
    // The map is keyed by folder path, so a row replaces an entry already registered for the same
    // path.
    for (ParentRow& row : parents) state.parents.entries[row.path] = std::move(row.entry);
  }
  return directories;
}

// The counts refresh and one reconciling scan per directory whose folder exists.
void reconcile_directories(const WatcherServices& services,
                           const std::vector<EnabledDirectory>& directories) {
  // The job may run after this function has returned, so it captures its own copy of the list,
  // whose library pointers keep the libraries alive. Posting it lets the scans be queued without
  // waiting for the counts.
  asio::post(*services.blocking, [directories] { refresh_directory_counts(directories); });
  for (const EnabledDirectory& d : directories) reconcile(services, d);
}

}  // namespace

void run_directory_watcher(std::shared_ptr<WatcherState> state) {
  const WatcherServices& services = *state->services;
  // Watches start before the scans are queued, so a change made while a scan waits or runs can
  // still reach the notifier.
  const auto directories = watch_libraries(*state, services.all_libraries());
  // The coroutine is handed the shared state and runs detached, so nothing here waits for it or
  // sees its result.
  asio::co_spawn(services.executor, run_parent_watcher(state), asio::detached);
  reconcile_directories(services, directories);
}

void watch_library(DirectoryWatcher& watcher, const LibraryPtr& library) {
  WatcherState& state = watcher.state();
  // Takes the same path as start-up for a single library, but spawns no further parent coroutine;
  // run_directory_watcher does that.
  reconcile_directories(*state.services, watch_libraries(state, {library}));
}

void unwatch_library(DirectoryWatcher& watcher, std::string_view library_uuid) {
  WatcherState& state = watcher.state();
  std::size_t removed = 0;
  {
    std::lock_guard lock(state.watches.mu);
    // Watch keys begin with the library uuid, so the key alone decides. The count covers watches
    // only, and the log line below does not include parents.
    removed = std::erase_if(state.watches.entries,
                            [&](const auto& entry) { return entry.first.first == library_uuid; });
  }
  {
    std::lock_guard lock(state.parents.mu);
    // Parent entries are keyed by path, so the library has to be read from the entry itself.
    std::erase_if(state.parents.entries,
                  [&](const auto& entry) { return entry.second.library->uuid == library_uuid; });
  }
  log_info(kLogTarget,
           fmt::format("[Watcher] Stopped {} watches of library {}", removed, library_uuid));
}

std::shared_ptr<DirectoryWatcher> start_directory_watcher(WatcherServices services) {
  auto state = std::make_shared<WatcherState>();
  auto shared_services = std::make_shared<const WatcherServices>(std::move(services));
  // Has to come before shared_services is moved into the state below, since the gate reads its
  // executor and permit count from it.
  state->gate = std::make_shared<ImportGate>(shared_services->executor,
                                             shared_services->import_concurrency);
  state->services = std::move(shared_services);
  // Returns to the caller before the watches exist, so watched_keys() may be empty at first. The
  // job holds the state, which therefore outlives a handle dropped early. The blocking pool
  // pointer must be set, as it is dereferenced here.
  asio::post(*state->services->blocking, [state] { run_directory_watcher(state); });
  return std::make_shared<DirectoryWatcher>(state);
}

}  // namespace varnica::services::directory_watcher
