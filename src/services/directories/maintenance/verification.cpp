/*
 * Thin wrappers that run the file tracker's verification or cleaning for one directory and turn
 * its result into the JSON answer; a tracker error is passed on unchanged.
 */
#include "services/directories/maintenance/verification.hpp"

#include "services/file_tracker.hpp"

#include <fmt/format.h>

namespace varnica::services::directories::maintenance {

AppResult<nlohmann::json> verify_directory(db::Library& library, std::int64_t directory_id) {
  // An offline drive arrives as a field of the counts and not as an error, so callers must read
  // "drive_offline" before they trust "deleted" and "verified".
  const VerifyCounts counts = VARNICA_TRY(verify_directory_files(library, directory_id));
  return nlohmann::json{{"deleted", counts.deleted},
                        {"directory_id", directory_id},
                        {"drive_offline", counts.drive_offline},
                        {"verified", counts.verified}};
}

AppResult<nlohmann::json> clean_deleted_files_job(db::Library& library, std::int64_t directory_id) {
  // Refused while the drive is absent, which would make every file look gone.
  const std::int64_t removed = VARNICA_TRY(clean_missing_files(library, directory_id));
  return nlohmann::json{{"directory_id", directory_id},
                        {"message", fmt::format("Removed {} records for missing files", removed)},
                        {"removed", removed}};
}

}  // namespace varnica::services::directories::maintenance
