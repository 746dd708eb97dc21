#include "services/directories/maintenance/repair.hpp"

#include "db/folder_storage.hpp"
#include "db/resilience.hpp"
#include "services/directories/create.hpp"
#include "services/directories/maintenance/common.hpp"
#include "services/directories/maintenance/tree_walk.hpp"
#include "services/file_tracker.hpp"
#include "services/folder_store/import_rows.hpp"
#include "services/folder_store/maintenance_rows.hpp"
#include "services/importer/file_identity.hpp"

#include <map>
#include <optional>
#include <vector>

namespace varnica::services::directories::maintenance {
namespace fs = std::filesystem;

namespace {

using folder_store::FolderStore;

// File name to the one path where a file of that name lies below `root`; names found more
// than once cannot tell where a file went and are left out.
std::map<std::string, std::string> unique_names_on_disk(const fs::path& root, bool recursive) {
  std::map<std::string, std::vector<std::string>> index;
  walk_tree(root, recursive ? kUnlimitedDepth : 1, [&](const WalkEntry& entry) {
    if (!entry.is_regular_file || lies_in_dumpster(entry.path, root) ||
        !services::importer::is_importable_file(entry.path)) {
      return true;
    }
    index[path_text(entry.path.filename())].push_back(path_text(entry.path));
    return true;
  });
  std::map<std::string, std::string> unique;
  for (auto& [name, paths] : index) {
    if (paths.size() == 1) unique.emplace(name, std::move(paths.front()));
  }
  return unique;
}

// Whether the folder's own database is damaged, or cannot be opened for a reason that
// waiting does not cure; a busy or merely slow one is not.
bool own_database_damaged(db::Library& library, std::int64_t directory_id,
                          AppResult<FolderStore>& store) {
  if (!store) {
    const auto failure = library.directory_dbs.known_failure(directory_id);
    return failure && db::is_lasting_open_failure(*failure);
  }
  return db::run_quick_check(store->conn()) == db::QuickCheckOutcome::Damaged;
}

// Sets the damaged database aside, makes a fresh one and queues the scan that fills it.
AppResult<nlohmann::json> rebuild_directory_database(db::Library& library,
                                                     std::int64_t directory_id,
                                                     const std::string& root, bool recursive,
                                                     std::int64_t files_on_disk,
                                                     const EnqueueTask& enqueue) {
  const auto kept = VARNICA_TRY(
      library.directory_dbs.set_aside_directory_db(directory_id, std::chrono::system_clock::now()));
  if (auto made = library.directory_dbs.create_directory_pool(directory_id); !made)
    return AppError::internal(made.error().message);
  nlohmann::json payload = scan_payload(directory_id, root, library.uuid, recursive);
  payload["rebuild"] = true;
  const auto task = VARNICA_TRY(enqueue("scan_directory", payload, kScanPriority, std::nullopt));
  nlohmann::json set_aside = nlohmann::json::array();
  for (const auto& file : kept) set_aside.push_back(path_text(file.filename()));
  return nlohmann::json{{"directory_id", directory_id},
                        {"files_on_disk", files_on_disk},
                        {"rebuilt", true},
                        {"removed", 0},
                        {"repaired", 0},
                        {"set_aside", std::move(set_aside)},
                        {"task_id", task ? nlohmann::json(*task) : nlohmann::json()},
                        {"valid", 0}};
}

// Applies the repair rules to every file row of the folder, in the store's order.
AppResult<nlohmann::json> repair_rows(FolderStore& store, const fs::path& root,
                                      const std::map<std::string, std::string>& on_disk) {
  const auto records = VARNICA_TRY(folder_file_rows(store, folder_store::FileRows::All));
  std::int64_t valid = 0, repaired = 0, removed = 0;
  for (const auto& record : records) {
    const fs::path recorded(record.path);
    if (!record.discarded && lies_in_dumpster(recorded, root)) {
      VARNICA_TRY(folder_store::forget_path(store, record.path));
      ++removed;
      continue;
    }
    if (metadata_readable(recorded)) {
      VARNICA_TRY_VOID(folder_store::mark_file_available(store, record.id));
      ++valid;
      continue;
    }
    const auto moved = on_disk.find(path_text(recorded.filename()));
    if (moved != on_disk.end()) {
      auto tracked = folder_store::other_rows_of_path(store, moved->second, record.id);
      if (tracked && *tracked > 0) {
        // Another record already follows the file; this one is a stale copy. The image's
        // thumbnail is left: the file it shows is still indexed.
        VARNICA_TRY(store.remove_file(record.path));
        ++removed;
      } else {
        VARNICA_TRY_VOID(folder_store::relink_file(store, record.id, moved->second));
        ++repaired;
      }
      continue;
    }
    VARNICA_TRY(folder_store::forget_path(store, record.path));
    ++removed;
  }
  return nlohmann::json{{"directory_id", store.directory_id()},
                        {"files_on_disk", static_cast<std::int64_t>(on_disk.size())},
                        {"removed", removed},
                        {"repaired", repaired},
                        {"valid", valid}};
}

}  // namespace

AppResult<nlohmann::json> repair_directory(db::Library& library, std::int64_t directory_id,
                                           const EnqueueTask& enqueue_rebuild_scan) {
  WatchedFolder folder;
  db::FolderStorage storage;
  {
    auto main = VARNICA_TRY(main_connection(library));
    folder = VARNICA_TRY(lookup_watched_folder(*main, directory_id));
    // An absent drive would make every file look gone.
    VARNICA_TRY(services::require_folder_online(*main, directory_id));
    const auto recorded = VARNICA_TRY(
        db::read_folder_storage(*main, library.directory_dbs.directories_dir(), directory_id));
    if (!recorded) return AppError::not_found(std::string(kDirectoryNotFound));
    storage = *recorded;
  }
  const fs::path root(folder.path);
  const auto on_disk = unique_names_on_disk(root, folder.recursive);
  {
    auto store = FolderStore::open_as(library, directory_id, storage);
    const bool rebuild = enqueue_rebuild_scan && storage == db::FolderStorage::OwnDatabase &&
                         own_database_damaged(library, directory_id, store);
    if (!rebuild) {
      if (!store) return store.error();
      return repair_rows(*store, root, on_disk);
    }
  }
  return rebuild_directory_database(library, directory_id, folder.path, folder.recursive,
                                    static_cast<std::int64_t>(on_disk.size()),
                                    enqueue_rebuild_scan);
}

}  // namespace varnica::services::directories::maintenance
