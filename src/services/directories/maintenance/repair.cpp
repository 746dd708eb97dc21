#include "services/directories/maintenance/repair.hpp"

#include "db/directory_db.hpp"
#include "db/resilience.hpp"
#include "services/directories/create.hpp"
#include "services/directories/maintenance/common.hpp"
#include "services/directories/maintenance/tree_walk.hpp"
#include "services/file_tracker.hpp"
#include "services/importer/file_identity.hpp"

#include <map>
#include <optional>
#include <vector>

namespace varnica::services::directories::maintenance {
namespace fs = std::filesystem;

namespace {

struct FileRecord {
  std::int64_t id;
  std::int64_t image_id;
  std::string path;
  bool discarded;
};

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

AppResult<std::vector<FileRecord>> read_records(db::Connection& conn) {
  auto st = VARNICA_TRY(
      conn.prepare("SELECT id, image_id, original_path, curation_discarded_at FROM image_files"));
  std::vector<FileRecord> records;
  while (true) {
    auto more = st.step();
    if (!more) break;  // the rows read so far are all there is to work on
    if (!*more) break;
    if (st.is_null(0) || st.is_null(1) || st.is_null(2)) continue;
    records.push_back({st.get_int64(0), st.get_int64(1), st.get_text(2), !st.is_null(3)});
  }
  return records;
}

// Deletes the image row, first its thumbnail when `with_thumbnail`.
AppResult<void> delete_image(db::Connection& conn, db::Library& library, std::int64_t directory_id,
                             std::int64_t image_id, bool with_thumbnail) {
  if (with_thumbnail) {
    auto hash = db::image_file_hash(conn, image_id);
    forget_thumbnail(library, directory_id,
                     hash ? std::optional<std::string>(*hash) : std::nullopt);
  }
  VARNICA_TRY(conn.execute("DELETE FROM images WHERE id = ?1", image_id));
  return {};
}

// Whether the directory's database is damaged, or cannot be opened for a reason that waiting
// does not cure; a busy or merely slow one is not.
bool directory_database_damaged(db::Library& library, std::int64_t directory_id) {
  auto conn = directory_connection(library, directory_id);
  if (!conn) {
    const auto failure = library.directory_dbs.known_failure(directory_id);
    return failure && db::is_lasting_open_failure(*failure);
  }
  return db::run_quick_check(**conn) == db::QuickCheckOutcome::Damaged;
}

// Sets the damaged database aside, makes a fresh one and queues the scan that fills it.
AppResult<nlohmann::json> rebuild_directory_database(db::Library& library,
                                                     std::int64_t directory_id,
                                                     const std::string& root, bool recursive,
                                                     std::int64_t files_on_disk,
                                                     const EnqueueTask& enqueue) {
  const auto kept = VARNICA_TRY(
      library.directory_dbs.set_aside_directory_db(directory_id, std::chrono::system_clock::now()));
  VARNICA_TRY(library.directory_dbs.get_directory_pool(directory_id));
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

}  // namespace

Result<std::int64_t> count_other_path_refs(db::Connection& conn, const std::string& path,
                                           std::int64_t file_id) {
  auto n = VARNICA_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM image_files WHERE original_path = ?1 AND id != ?2", path, file_id));
  return n.value_or(0);
}

Result<std::int64_t> count_other_image_file_refs(db::Connection& conn, std::int64_t image_id,
                                                 std::int64_t file_id) {
  auto n = VARNICA_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM image_files WHERE image_id = ?1 AND id != ?2", image_id, file_id));
  return n.value_or(0);
}

AppResult<nlohmann::json> repair_directory(db::Library& library, std::int64_t directory_id,
                                           const EnqueueTask& enqueue_rebuild_scan) {
  auto main = VARNICA_TRY(main_connection(library));
  const auto [root_text, recursive] = VARNICA_TRY(lookup_watched_folder(*main, directory_id));
  // An absent drive would make every file look gone.
  VARNICA_TRY(services::require_folder_online(*main, directory_id));
  const fs::path root(root_text);

  const auto on_disk = unique_names_on_disk(root, recursive);
  if (enqueue_rebuild_scan && directory_database_damaged(library, directory_id)) {
    return rebuild_directory_database(library, directory_id, root_text, recursive,
                                      static_cast<std::int64_t>(on_disk.size()),
                                      enqueue_rebuild_scan);
  }
  auto conn = VARNICA_TRY(directory_connection(library, directory_id));
  const auto records = VARNICA_TRY(read_records(*conn));

  std::int64_t valid = 0, repaired = 0, removed = 0;
  for (const FileRecord& record : records) {
    const fs::path recorded(record.path);
    if (!record.discarded && lies_in_dumpster(recorded, root)) {
      VARNICA_TRY(conn->execute("DELETE FROM image_files WHERE id = ?1", record.id));
      auto left = db::count_image_file_refs(*conn, record.image_id);
      if (!left || *left == 0) {
        VARNICA_TRY_VOID(delete_image(*conn, library, directory_id, record.image_id, true));
      }
      ++removed;
      continue;
    }
    if (metadata_readable(recorded)) {
      VARNICA_TRY(conn->execute(
          "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1",
          record.id));
      ++valid;
      continue;
    }
    const auto moved = on_disk.find(path_text(recorded.filename()));
    if (moved != on_disk.end()) {
      auto tracked = count_other_path_refs(*conn, moved->second, record.id);
      if (tracked && *tracked > 0) {
        // Another record already follows the file; this one is a stale copy. The image's
        // thumbnail is left: the file it shows is still indexed.
        VARNICA_TRY(conn->execute("DELETE FROM image_files WHERE id = ?1", record.id));
        auto left = db::count_image_file_refs(*conn, record.image_id);
        if (!left || *left == 0) {
          VARNICA_TRY_VOID(delete_image(*conn, library, directory_id, record.image_id, false));
        }
        ++removed;
      } else {
        VARNICA_TRY(
            conn->execute("UPDATE image_files SET original_path = ?1, file_exists = 1, "
                          "file_status = 'available' WHERE id = ?2",
                          moved->second, record.id));
        ++repaired;
      }
      continue;
    }
    auto others = count_other_image_file_refs(*conn, record.image_id, record.id);
    VARNICA_TRY(conn->execute("DELETE FROM image_files WHERE id = ?1", record.id));
    if (!others || *others == 0) {
      VARNICA_TRY_VOID(delete_image(*conn, library, directory_id, record.image_id, true));
    }
    ++removed;
  }
  return nlohmann::json{{"directory_id", directory_id},
                        {"files_on_disk", static_cast<std::int64_t>(on_disk.size())},
                        {"removed", removed},
                        {"repaired", repaired},
                        {"valid", valid}};
}

}  // namespace varnica::services::directories::maintenance
