// Verification and cleaning of one watched directory's file records against the disk, through
// the file tracker: a drive that is not connected is reported offline, never emptied.
// Blocking; call from a blocking-pool job (bulk verification calls verify_directory in turn).
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace varnica::services::directories::maintenance {

// Answers {"deleted", "directory_id", "drive_offline", "verified"}; NotFound "Directory not
// found" before any directory database is opened.
AppResult<nlohmann::json> verify_directory(db::Library& library, std::int64_t directory_id);

// Forgets the records of files that are gone. Answers {"directory_id", "message", "removed"};
// BadRequest "Directory path does not exist" when the watched folder cannot be read.
AppResult<nlohmann::json> clean_deleted_files_job(db::Library& library, std::int64_t directory_id);

}  // namespace varnica::services::directories::maintenance
