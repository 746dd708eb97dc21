// Cross-library directory deduplication: of every folder path watched more than once, across
// and within the open libraries, one directory is kept and the others are removed with their
// pictures (in either store). Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnica::services::directories::maintenance {

// Every (path, id) of the library's watched directories.
AppResult<std::vector<std::pair<std::string, std::int64_t>>> list_directory_paths(
    db::Library& library);

// Removes the directory with its pictures, leaving tag counts and thumbnails; true when its
// row went and no database file of its own was left behind.
bool remove_duplicate_directory(db::Library& library, std::int64_t directory_id);

// Removes every later directory of a path the library watches twice (the smallest id stays);
// the number removed.
AppResult<std::int64_t> remove_in_library_duplicates(db::Library& library);

// Deduplicates across `libraries` (the primary library first: the first library listing a
// path keeps it), then within each. `refresh_watches`, when given, runs after any removal.
// Answers {"message", "removed"}.
AppResult<nlohmann::json> dedup_directories(
    const std::vector<std::shared_ptr<db::Library>>& libraries,
    const std::function<void()>& refresh_watches);

}  // namespace varnica::services::directories::maintenance
