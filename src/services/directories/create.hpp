// Registering one folder as a watched directory of a library: its row, its own database and
// its first scan, as adding a directory and adding a parent folder both do it. Blocking;
// run from route handlers on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "core/utf8.hpp"
#include "db/library.hpp"
#include "db/sqlite.hpp"
#include "services/directories/collaborators.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::directories {

inline constexpr std::int32_t kScanPriority = 300;

struct NewDirectory {
  std::string path;  // canonical path text
  std::string name;
  bool recursive = true;
  bool auto_tag = true;
  bool auto_age_detect = false;
  std::optional<std::string> parent_path;  // the parent folder's path text, when added under one
};

// The payload of a "scan_directory" task; `clean_deleted` is written only when given.
nlohmann::json scan_payload(std::int64_t directory_id, const std::string& directory_path,
                            const std::string& library_uuid, bool recursive,
                            std::optional<bool> clean_deleted = std::nullopt);

// Registers each folder in order through one connection of `library`'s main database: inserts
// its row, creates and migrates its database and queues its first scan. Gives the new ids.
// Nothing done before a failing step is undone.
AppResult<std::vector<std::int64_t>> create_watched_directories(
    db::Library& library, const std::vector<NewDirectory>& directories,
    const DirectoryServices& services);

// Fails when the program has no task queue yet, before anything is written.
AppResult<void> require_task_queue(const DirectoryServices& services);

}  // namespace varnica::services::directories
