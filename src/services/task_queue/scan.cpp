#include "services/task_queue/scan.hpp"

#include "core/log.hpp"
#include "services/events.hpp"
#include "services/folder_store/import_rows.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/import.hpp"
#include "services/task_queue/metadata_queueing.hpp"
#include "services/task_queue/task_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

namespace varnica::services::task_queue {

namespace fs = std::filesystem;

namespace {

using FolderId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

FolderId folder_id(const importer::FileStat& stat) {
  return {stat.device, stat.inode};
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// `folder_fd` (owned) is open on `folder`. Entries are read relative to it, as `find` does,
// so no path is looked up from the root again. `ancestors` holds the folders from the root
// down to `folder`, so a link that leads back to one of them is a loop.
void walk_folder(int folder_fd, const std::string& folder, bool recursive, std::set<FolderId>& ancestors,
                 const FileVisitor& visit) {
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder_fd));
  if (!dir) {
    ::close(folder_fd);
    return;
  }
  // As a path appends a name: a separator unless the folder ends in one already.
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + '/';
  while (const dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const auto stat = importer::stat_file_at(::dirfd(dir.get()), name);  // links followed
    if (!stat) continue;
    if (stat->is_regular) {
      visit(prefix + name, *stat);
    } else if (recursive && stat->is_directory) {
      if (!ancestors.insert(folder_id(*stat)).second) continue;
      const int sub = ::openat(::dirfd(dir.get()), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) walk_folder(sub, prefix + name, recursive, ancestors, visit);
      ancestors.erase(folder_id(*stat));
    }
  }
}

// What the folder recorded before the walk, read once so that a file unchanged since it was
// recorded costs no query of its own; and the last picture id then, the mark of what the scan
// did not add. The store is let go before the walk: each import opens its own.
struct BeforeScan {
  folder_store::RecordedPaths recorded;
  std::int64_t last_image_id = 0;
};
AppResult<BeforeScan> read_before_scan(db::Library& library, std::int64_t directory_id) {
  auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
  BeforeScan before{VARNICA_TRY(folder_store::recorded_paths(store)), 0};
  before.last_image_id =
      VARNICA_TRY(store.conn().query_value<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM images"))
          .value_or(0);
  return before;
}

}  // namespace

void walk_files(const fs::path& root, bool recursive, const FileVisitor& visit) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::set<FolderId> ancestors;
  if (const auto stat = importer::stat_file(root)) ancestors.insert(folder_id(*stat));
  walk_folder(fd, root.string(), recursive, ancestors, visit);
}

bool in_dumpster(std::string_view path) {
  // Component by component, as a path splits it: repeated separators make no component.
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "dumpster") return true;
    start = end + 1;
  }
  return false;
}

AppResult<ScanSummary> run_directory_scan(const TaskContext& context, db::Library& library,
                                          std::int64_t directory_id, const std::string& directory_path,
                                          ScanOptions options) {
  std::error_code ec;
  if (!fs::is_directory(directory_path, ec)) {
    return AppError::bad_request("Directory does not exist: " + directory_path);
  }

  const BeforeScan before = VARNICA_TRY(read_before_scan(library, directory_id));
  const folder_store::RecordedPaths& recorded = before.recorded;

  ScanSummary summary;
  const auto primary = context.libraries.primary();
  MetadataTaskBatch metadata(*primary, context.control->wake);
  // A full disk fails every import after it: the scan stops and is run again once there is room.
  std::optional<AppError> out_of_space;
  walk_files(directory_path, options.recursive, [&](const std::string& text, const importer::FileStat& stat) {
    if (out_of_space || options.token.is_cancelled() || in_dumpster(text) || !importer::is_importable_file(text))
      return;
    ++summary.found;
    if (const auto known = recorded.find(text); known != recorded.end()) {
      if (auto same = importer::unchanged_outcome(known->second, stat, directory_id)) {
        metadata.add(library, *same, text);
        ++summary.duplicates;
        ++summary.unchanged;
        return;
      }
    }
    auto outcome = importer::import_file(context.events.library, library, text, directory_id, options.fast_import);
    if (!outcome) {
      if (is_storage_full(outcome.error())) {
        out_of_space = outcome.error();
        return;
      }
      ++summary.errors;
      log_warn("varnica_lib::services::file_tracker",
               fmt::format("Import error for {}: {}", text, outcome.error().text()));
      return;
    }
    metadata.add(library, *outcome, text);
    switch (outcome->status) {
      case importer::ImportStatus::Imported: ++summary.imported; break;
      case importer::ImportStatus::Duplicate: ++summary.duplicates; break;
      case importer::ImportStatus::Error: ++summary.errors; break;
    }
  });
  metadata.flush();
  if (out_of_space) return *out_of_space;
  if (const auto& unqueued = metadata.unqueued(); unqueued && is_storage_full(*unqueued)) return *unqueued;
  if (options.token.is_cancelled()) {
    log_info(kLogTarget, fmt::format("[TaskQueue] Scan of directory #{} cancelled after {} files", directory_id,
                                     summary.found));
    return summary;
  }
  // Also the tasks a run cut short by a kill never queued, for files this scan found known.
  requeue_unread_metadata(*primary, context.control->wake, library, directory_id,
                          before.last_image_id);

  if (options.clean_deleted) {
    if (!context.files.clean_missing_files) {
      return AppError::internal("Cleaning missing files is not available");
    }
    VARNICA_TRY(context.files.clean_missing_files(library, directory_id));
  }

  {
    auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
    const folder_store::FolderCounts counts = VARNICA_TRY(store.counts());
    VARNICA_TRY_VOID(folder_store::store_folder_counts(
        *VARNICA_TRY(store.main()), directory_id, counts,
        rfc3339_utc(std::chrono::system_clock::now())));
  }
  log_info(kLogTarget, fmt::format("[TaskQueue] Scan complete{}: {} found, {} imported, {} duplicates, {} errors",
                                   options.fast_import ? " (fast)" : "", summary.found, summary.imported,
                                   summary.duplicates, summary.errors));
  return summary;
}

}  // namespace varnica::services::task_queue
