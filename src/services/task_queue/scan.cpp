#include "services/task_queue/scan.hpp"

#include "core/log.hpp"
#include "services/events.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/import.hpp"
#include "services/task_queue/metadata_queueing.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <set>
#include <utility>

namespace varnica::services::task_queue {

namespace fs = std::filesystem;

namespace {

using FolderId = std::pair<dev_t, ino_t>;

std::optional<FolderId> folder_id(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// `ancestors` holds the folders from the root down to `folder`, so a link that leads back
// to one of them is a loop.
void walk_folder(const fs::path& folder, bool recursive, std::set<FolderId>& ancestors,
                 const std::function<void(const fs::path&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path& path = it->path();
    const fs::file_status status = fs::status(path, ec);  // links followed
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_regular_file(status)) {
      visit(path);
    } else if (recursive && fs::is_directory(status)) {
      auto id = folder_id(path);
      if (!id || !ancestors.insert(*id).second) continue;
      walk_folder(path, recursive, ancestors, visit);
      ancestors.erase(*id);
    }
  }
}

}  // namespace

void walk_files(const fs::path& root, bool recursive, const std::function<void(const fs::path&)>& visit) {
  std::set<FolderId> ancestors;
  if (auto id = folder_id(root)) ancestors.insert(*id);
  walk_folder(root, recursive, ancestors, visit);
}

bool in_dumpster(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "dumpster") return true;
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

  ScanSummary summary;
  const auto primary = context.libraries.primary();
  MetadataTaskBatch metadata(*primary, context.control->wake);
  std::int64_t last_id_before = 0;
  if (auto pool = library.directory_dbs.get_existing_directory_pool(directory_id); pool && *pool) {
    if (auto conn = (*pool)->get()) {
      if (auto last = (*conn)->query_value<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM images"))
        last_id_before = last->value_or(0);
    }
  }
  walk_files(directory_path, options.recursive, [&](const fs::path& path) {
    if (in_dumpster(path) || !importer::is_importable_file(path)) return;
    ++summary.found;
    const std::string text = path.string();
    auto outcome = importer::import_file(context.events.library, library, text, directory_id, options.fast_import);
    if (!outcome) {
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
  // Also the tasks a run cut short by a kill never queued, for files this scan found known.
  requeue_unread_metadata(*primary, context.control->wake, library, directory_id, last_id_before);

  if (options.clean_deleted) {
    if (!context.files.clean_missing_files) {
      return AppError::internal("Cleaning missing files is not available");
    }
    VARNICA_TRY(context.files.clean_missing_files(library, directory_id));
  }

  auto pool = VARNICA_TRY(library.directory_dbs.get_directory_pool(directory_id));
  std::int64_t images = 0, tagged = 0, favorited = 0;
  {
    auto conn = VARNICA_TRY(pool->get());
    images = VARNICA_TRY(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM images")).value_or(0);
    tagged = VARNICA_TRY(conn->query_value<std::int64_t>("SELECT COUNT(DISTINCT image_id) FROM image_tags"))
                 .value_or(0);
    favorited = VARNICA_TRY(conn->query_value<std::int64_t>("SELECT COUNT(*) FROM images WHERE is_favorite = 1"))
                    .value_or(0);
  }
  {
    auto conn = VARNICA_TRY(library.pool->get());
    VARNICA_TRY(conn->execute(
        "UPDATE watch_directories SET last_scanned_at = ?1, image_count = ?2, tagged_count = ?3, "
        "favorited_count = ?4 WHERE id = ?5",
        rfc3339_utc(std::chrono::system_clock::now()), images, tagged, favorited, directory_id));
  }
  log_info(kLogTarget, fmt::format("[TaskQueue] Scan complete{}: {} found, {} imported, {} duplicates, {} errors",
                                   options.fast_import ? " (fast)" : "", summary.found, summary.imported,
                                   summary.duplicates, summary.errors));
  return summary;
}

}  // namespace varnica::services::task_queue
