// Directory repair: reconciles a watched directory's file records with its folder on disk,
// relinking files that moved within it and dropping records of files that are gone or lie in
// a dumpster folder. Blocking; call from a blocking-pool job. Runs alongside scans and the
// watcher, each statement standing alone.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/directories/maintenance/reextract.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace varnica::services::directories::maintenance {

// Repairs directory `directory_id` of `library`. Answers {"directory_id", "files_on_disk",
// "removed", "repaired", "valid"}; NotFound "Directory not found", BadRequest "Directory path
// does not exist" (nothing changed), or an Internal error part way (earlier changes stay).
//
// A folder's own database that is damaged or cannot be opened is rebuilt instead when
// `enqueue_rebuild_scan` is given: its files are set aside beside it (nothing is lost), a
// fresh database is made and a scan of the folder is queued to fill it. The answer then also
// holds "rebuilt": true, "set_aside" (the kept files' names) and "task_id". Without it such a
// database is an Internal error, as before.
AppResult<nlohmann::json> repair_directory(db::Library& library, std::int64_t directory_id,
                                           const EnqueueTask& enqueue_rebuild_scan = {});

}  // namespace varnica::services::directories::maintenance
