#include "services/directory_watcher/watch_events.hpp"

#include "core/runtime.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "db/library.hpp"
#include "services/directory_watcher/expected_changes.hpp"
#include "services/directory_watcher/import_gate.hpp"
#include "services/directory_watcher/watcher.hpp"
#include "services/events.hpp"
#include "services/file_tracker.hpp"
#include "services/folder_store/import_rows.hpp"
#include "services/importer/file_identity.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <sys/stat.h>

namespace varnica::services::directory_watcher {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCompletionTask = "complete_directory_imports";
constexpr int kCompletionPriority = 200;
constexpr int kImportAttempts = 3;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A job on the directory's database, run under the import gate: a burst of events queues
// here rather than on the database pools.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<Result<R>> gated(const WatchContext& ctx, F job) {
  co_await ctx.gate->acquire();
  auto result = co_await run_blocking(*ctx.services->blocking, std::move(job));
  ctx.gate->release();
  co_return result;
}

// The name of the "Imported" line: the last component, or the whole text without one.
std::string display_name(const std::string& path) {
  fs::path name = fs::path(path).filename();
  if (name.empty() || name == "." || name == "..") return path;
  return name.string();
}

// Both readings must succeed and agree; only the size is compared.
asio::awaitable<bool> is_file_stable(const WatchContext& ctx, const std::string& path) {
  auto size_of = [path]() -> std::optional<off_t> {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_size;
  };
  auto first = co_await run_blocking(*ctx.services->blocking, size_of);
  // A timer, not a sleeping blocking-pool thread, so a burst of files ties up no threads.
  co_await sleep_for(ctx.services->timings.stability);
  auto second = co_await run_blocking(*ctx.services->blocking, size_of);
  co_return first && second && *first && *second && **first == **second;
}

asio::awaitable<void> import_attempts(const WatchContext& ctx, const std::string& path) {
  const WatcherServices& s = *ctx.services;
  for (int attempt = 1; attempt <= kImportAttempts; ++attempt) {
    auto job = co_await gated(ctx, [&] { return s.import_file(ctx.library, path, ctx.directory_id); });
    if (!job) {
      log_error(kLogTarget, "[Watcher] Task error: " + job.error().message);
      co_return;
    }
    const AppResult<bool>& imported = *job;
    if (imported) {
      if (!*imported) co_return;  // a duplicate, or no longer a file
      log_info(kLogTarget, "[Watcher] Imported: " + display_name(path));
      nlohmann::json payload = {{"directory_id", ctx.directory_id},
                                {"library_id", ctx.library->uuid}};
      // Whether it was added, already waiting or refused changes nothing here.
      co_await run_blocking(*s.blocking, [&] {
        return s.enqueue_task(kCompletionTask, payload, kCompletionPriority);
      });
      co_return;
    }
    std::string text = imported.error().text();
    bool busy = text.find("database is locked") != std::string::npos ||
                text.find("database is busy") != std::string::npos;
    if (!busy || attempt == kImportAttempts) {
      log_error(kLogTarget, fmt::format("[Watcher] Import error for {}: {}", path, text));
      co_return;
    }
    auto delay = s.timings.busy_retry_step * attempt;
    log_warn(kLogTarget,
             fmt::format("[Watcher] DB busy importing {}, retrying in {}ms (attempt {}/{})", path,
                         delay.count(), attempt, kImportAttempts));
    co_await sleep_for(delay);
  }
}

asio::awaitable<void> import_with_retry(WatchContext ctx, std::string path) {
  const WatcherServices& s = *ctx.services;
  co_await sleep_for(s.timings.settle);
  if (!co_await is_file_stable(ctx, path)) co_await sleep_for(s.timings.unstable_extra);
  co_await ctx.gate->claim_path(path);
  co_await import_attempts(ctx, path);
  ctx.gate->release_path(path);
}

asio::awaitable<void> handle_modified_file(WatchContext ctx, std::string path) {
  auto recorded =
      co_await gated(ctx, [&] { return is_path_recorded(*ctx.library, ctx.directory_id, path); });
  if (recorded && *recorded) co_return;
  co_await import_with_retry(std::move(ctx), std::move(path));
}

// Removal of a deleted file (moved_away false) or of a rename's old name.
asio::awaitable<void> forget_path(WatchContext ctx, std::string path, bool moved_away) {
  auto job = co_await gated(ctx, [&] {
    return remove_file_reference(*ctx.library, path, ctx.directory_id);
  });
  // An error of the removal itself is dropped: the next verify or scan settles the row.
  if (!job) {
    log_error(kLogTarget, std::string(moved_away ? "[Watcher] Error marking moved-away file: "
                                                 : "[Watcher] Error marking file missing: ") +
                              job.error().message);
  }
}

// A rename paired by the notifier: the file row follows the file, so the image keeps its
// id, tags, rating and history. Falls back to forget-and-import when that cannot apply.
asio::awaitable<void> rename_in_place(WatchContext ctx, std::string from, std::string to) {
  auto job = co_await gated(ctx, [&] {
    return rename_file_record(*ctx.library, ctx.directory_id, from, to);
  });
  if (job && *job) {
    auto [result, image_id] = **job;
    switch (result) {
      case RenameResult::Renamed:
        emit_event(ctx.services->events->library, "image_updated",
                                 {{"directory_id", ctx.directory_id}, {"image_id", image_id}});
        co_return;
      case RenameResult::NewPathKnown:
        // A file saved by writing a temporary and renaming it over the old one: the new
        // name's record must follow the new content (an unchanged file stays as it is).
        co_await forget_path(ctx, from, true);
        co_await import_with_retry(std::move(ctx), std::move(to));
        co_return;
      case RenameResult::OldPathUnknown:
        co_await import_with_retry(std::move(ctx), std::move(to));
        co_return;
    }
  }
  co_await forget_path(ctx, from, true);
  co_await import_with_retry(std::move(ctx), std::move(to));
}

// A folder renamed inside the watch: the rows of its files follow it, as a file's row does.
asio::awaitable<void> rename_folder_in_place(WatchContext ctx, std::string from, std::string to) {
  auto job = co_await gated(ctx, [&] {
    return rename_folder_records(*ctx.library, ctx.directory_id, from, to);
  });
  if (job && !*job) {
    log_error(kLogTarget, fmt::format("[Watcher] Error renaming folder {} to {}: {}", from, to,
                                      job->error().message));
  }
}

void spawn(const WatchContext& ctx, asio::awaitable<void> job) {
  asio::co_spawn(ctx.services->executor, std::move(job), asio::detached);
}


}  // namespace

namespace {

bool in_dumpster(const fs::path& path) {
  for (const auto& part : path) {
    if (part.native() == "dumpster") return true;
  }
  return false;
}

bool is_folder_outside_dumpster(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !in_dumpster(path);
}

}  // namespace

bool passes_import_filter(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return importer::is_importable_file(path) && !in_dumpster(path);
}

void handle_watch_event(const WatchContext& ctx, const Result<platform::ChangeEvent>& event) {
  if (!event) {
    log_error(kLogTarget, fmt::format("[Watcher] Error in directory {}: {}", ctx.directory_id,
                                      event.error().message));
    return;
  }
  using platform::ChangeKind;
  const platform::ChangeEvent& ev = *event;
  // The program's own moves keep their file rows through the route that makes them.
  auto ours = [](const fs::path& p) { return expected_changes().is_expected(path_text(p)); };
  if (ev.kind == ChangeKind::Renamed && ev.paths.size() == 2) {
    if (ours(ev.paths[0]) || ours(ev.paths[1])) return;
    if (passes_import_filter(ev.paths[1])) {
      spawn(ctx, rename_in_place(ctx, path_text(ev.paths[0]), path_text(ev.paths[1])));
    } else if (is_folder_outside_dumpster(ev.paths[1])) {
      spawn(ctx, rename_folder_in_place(ctx, path_text(ev.paths[0]), path_text(ev.paths[1])));
    } else {
      spawn(ctx, forget_path(ctx, path_text(ev.paths[0]), true));
    }
    return;
  }
  for (const fs::path& p : ev.paths) {
    if (ours(p)) continue;
    switch (ev.kind) {
      case ChangeKind::Created:
      case ChangeKind::MovedTo:
        if (passes_import_filter(p)) spawn(ctx, import_with_retry(ctx, path_text(p)));
        break;
      case ChangeKind::Modified:
        if (passes_import_filter(p)) spawn(ctx, handle_modified_file(ctx, path_text(p)));
        break;
      case ChangeKind::MovedFrom:
      case ChangeKind::Renamed:
        spawn(ctx, forget_path(ctx, path_text(p), true));
        break;
      case ChangeKind::Removed:
        spawn(ctx, forget_path(ctx, path_text(p), false));
        break;
    }
  }
}

bool is_path_recorded(db::Library& library, std::int64_t directory_id, const std::string& path) {
  auto store = folder_store::FolderStore::open(library, directory_id);
  if (!store) return false;
  auto known = folder_store::known_path(*store, path);
  return known && known->has_value();
}

void refresh_directory_counts(const std::vector<EnabledDirectory>& directories) {
  for (const EnabledDirectory& d : directories) {
    bool all = false, ages = false;
    {
      auto main = d.library->pool->get();
      if (!main) continue;
      auto st = (*main)->prepare(
          "SELECT COALESCE(image_count, 0) = 0, age_detected_count IS NULL FROM "
          "watch_directories WHERE id = ?1");
      if (!st) continue;
      st->bind(1, d.id);
      auto row = st->step();
      if (!row || !*row) continue;
      all = st->get_int64(0) != 0;
      // A record from before the age count is counted for ages alone; its other counts stay.
      ages = st->get_int64(1) != 0;
    }
    if (!all && !ages) continue;
    auto store = folder_store::FolderStore::open(*d.library, d.id);
    if (!store) continue;
    (void)(all ? store->refresh_counts() : store->refresh_age_detected_count());
  }
}

Result<std::pair<RenameResult, std::int64_t>> rename_file_record(db::Library& library,
                                                                 std::int64_t directory_id,
                                                                 const std::string& from,
                                                                 const std::string& to) {
  auto store = folder_store::FolderStore::open(library, directory_id);
  if (!store) return Error::other(store.error().message());
  if (VARNICA_TRY(folder_store::known_path(*store, to))) {
    return std::pair{RenameResult::NewPathKnown, std::int64_t{0}};
  }
  const auto known = VARNICA_TRY(folder_store::known_path(*store, from));
  if (!known) return std::pair{RenameResult::OldPathUnknown, std::int64_t{0}};
  std::string name = fs::path(to).filename().native();
  if (!is_valid_utf8(name)) name.clear();
  VARNICA_TRY_VOID(folder_store::move_file_row(*store, known->file_id, known->image_id, to,
                                               importer::lowercase_extension(to).value_or(""),
                                               name));
  (void)store->refresh_counts();
  return std::pair{RenameResult::Renamed, known->image_id};
}

Result<void> rename_folder_records(db::Library& library, std::int64_t directory_id,
                                   const std::string& from, const std::string& to) {
  auto store = folder_store::FolderStore::open(library, directory_id);
  if (!store) return Error::other(store.error().message());
  return folder_store::move_folder_rows(*store, from, to);
}

}  // namespace varnica::services::directory_watcher
