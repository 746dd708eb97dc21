#include "services/directories/maintenance/verification.hpp"

#include "services/directories/maintenance/common.hpp"
#include "services/directories/record.hpp"
#include "services/events.hpp"
#include "services/file_tracker.hpp"

#include <fmt/format.h>

namespace varnica::services::directories::maintenance {

namespace {

using folder_store::FolderStore;

// Whether the folder's drive is absent: the mount point that held the folder (recorded first
// when none is and the folder is there and not empty) is not mounted, or the drive is gone.
AppResult<bool> drive_absent(db::Connection& main_db, std::int64_t directory_id) {
  auto st =
      VARNICA_TRY(main_db.prepare("SELECT path, mount_point FROM watch_directories WHERE id = ?1"));
  st.bind(1, directory_id);
  if (!VARNICA_TRY(st.step()) || st.is_null(0)) {
    return AppError::not_found(std::string(kDirectoryNotFound));
  }
  const std::string folder = st.get_text(0);
  std::optional<std::string> mount_point = st.get_opt_text(1);
  st = {};
  if (!mount_point && (mount_point = folder_mount_point(folder, /*require_entries=*/true))) {
    record_mount_point(main_db, directory_id, folder);
  }
  return !folder_drive_online(folder, mount_point);
}

}  // namespace

AppResult<nlohmann::json> verify_directory(db::Library& library, std::int64_t directory_id) {
  auto store = VARNICA_TRY(FolderStore::open(library, directory_id));
  const bool offline = VARNICA_TRY(drive_absent(*VARNICA_TRY(store.main()), directory_id));
  const VerifyCounts counts = VARNICA_TRY(verify_directory_files(store, Clock::system(), offline));
  return nlohmann::json{{"deleted", counts.deleted},
                        {"directory_id", directory_id},
                        {"drive_offline", counts.drive_offline},
                        {"verified", counts.verified}};
}

AppResult<nlohmann::json> clean_deleted_files_job(db::Library& library, std::int64_t directory_id) {
  auto store = VARNICA_TRY(FolderStore::open(library, directory_id));
  // An absent drive would make every file look gone.
  VARNICA_TRY(require_folder_online(*VARNICA_TRY(store.main()), directory_id));
  const std::int64_t removed = VARNICA_TRY(clean_missing_files(store));
  return nlohmann::json{{"directory_id", directory_id},
                        {"message", fmt::format("Removed {} records for missing files", removed)},
                        {"removed", removed}};
}

}  // namespace varnica::services::directories::maintenance
