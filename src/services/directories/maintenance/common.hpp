// Helpers shared by the maintenance operations of one watched directory: the main database
// connection, forgetting a file row with what it leaves behind, and where a recorded file
// lies relative to its directory. Blocking; call from blocking-pool jobs, on any thread.
#pragma once
#include "core/app_error.hpp"
#include "core/utf8.hpp"
#include "db/library.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "services/directories/record.hpp"
#include "services/folder_store/folder_store.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::directories::maintenance {

using directories::kLogTarget;
inline constexpr std::string_view kDumpsterFolderName = "dumpster";

// A connection of the library's main database; Internal "Connection pool error: ..." when
// none can be had.
AppResult<db::PooledConnection> main_connection(db::Library& library);


struct WatchedFolder {
  std::string path;
  bool recursive = true;
};
// The path and recursive flag of a directory; NotFound "Directory not found" on any failure.
AppResult<WatchedFolder> lookup_watched_folder(db::Connection& main_db, std::int64_t directory_id);

// Whether the path's file-system metadata can be read (links followed).
bool metadata_readable(const std::filesystem::path& path);

// `path` relative to `base`, compared component by component (a trailing separator of
// either is ignored); nothing when `path` does not lie strictly below `base`.
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& base);

// True when a folder between `base` and the file `path` is named exactly "dumpster".
bool lies_in_dumpster(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace varnica::services::directories::maintenance
