// Pointing a watched directory at another folder: the directory row and every file record
// below the old folder are rewritten, and the watch follows. Blocking; call from a
// blocking-pool job. Two changes of one directory are not ordered against each other.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace varnica::services::directories::maintenance {

// The canonical text of a requested new folder: BadRequest "New path does not exist: {sent}"
// or "New path is not a directory: {sent}".
AppResult<std::string> canonical_new_path(const std::string& new_path);

// Moves the directory's watch to a folder: (library, id, path, recursive). Empty while no
// watcher runs.
using RewatchDirectory = std::function<void(const std::shared_ptr<db::Library>&, std::int64_t,
                                            const std::string&, bool)>;

// Rewrites the directory's paths to `new_path` (canonical). The file records change in one
// transaction that is rolled back when the directory row cannot be changed, so a failed
// request leaves both databases as they were. Answers {"directory_id", "files_updated",
// "message", "new_path", "old_path"}.
AppResult<nlohmann::json> apply_directory_path_change(const std::string& new_path,
                                                      const std::shared_ptr<db::Library>& library,
                                                      std::int64_t directory_id,
                                                      const RewatchDirectory& rewatch);

}  // namespace varnica::services::directories::maintenance
