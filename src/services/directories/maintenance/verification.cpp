#include "services/directories/maintenance/verification.hpp"

#include "services/directories/maintenance/common.hpp"
#include "services/directories/record.hpp"
#include "services/file_tracker.hpp"

#include <fmt/format.h>

namespace varnica::services::directories::maintenance {

AppResult<nlohmann::json> verify_directory(db::Library& library, std::int64_t directory_id) {
  auto main = VARNICA_TRY(main_connection(library));
  VARNICA_TRY(lookup_directory_path(*main, directory_id));
  const auto counts = VARNICA_TRY(services::verify_directory_files(library, directory_id));
  return nlohmann::json{{"deleted", counts.deleted},
                        {"directory_id", directory_id},
                        {"drive_offline", counts.drive_offline},
                        {"verified", counts.verified}};
}

AppResult<nlohmann::json> clean_deleted_files_job(db::Library& library, std::int64_t directory_id) {
  auto main = VARNICA_TRY(main_connection(library));
  VARNICA_TRY(lookup_directory_path(*main, directory_id));
  const auto removed = VARNICA_TRY(services::clean_missing_files(library, directory_id));
  return nlohmann::json{{"directory_id", directory_id},
                        {"message", fmt::format("Removed {} records for missing files", removed)},
                        {"removed", removed}};
}

}  // namespace varnica::services::directories::maintenance
