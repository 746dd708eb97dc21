// Pruning: moves every file of every non-favourite image of a watched directory into a
// dumpster folder and forgets those records. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::directories::maintenance {

// The dumpster folder a request names: `dumpster_path`/<library uuid>/<directory id>, or
// nothing when the request names none (absent, or only white space). A text holding a NUL
// byte is refused (BadRequest "Directory path does not exist") before any file-system call.
AppResult<std::optional<std::filesystem::path>> requested_dumpster(
    const std::optional<std::string>& dumpster_path, const db::Library& library,
    std::int64_t directory_id);

// Refuses a requested dumpster folder that is not absolute (BadRequest "Dumpster path must be
// an absolute path") or lies inside one of `protected_folders` (BadRequest "Dumpster path must
// not lie inside the data directory, the front-end folder or a library folder").
AppResult<void> check_dumpster_folder(const std::filesystem::path& folder,
                                      const std::vector<std::filesystem::path>& protected_folders);

// Prunes directory `directory_id` into `dumpster` (nothing: the "dumpster" folder inside the
// watched directory). Answers {"directory_id", "dumpster_path", "failed", "moved"}.
AppResult<nlohmann::json> prune_directory(const std::optional<std::filesystem::path>& dumpster,
                                          db::Library& library, std::int64_t directory_id);

}  // namespace varnica::services::directories::maintenance
