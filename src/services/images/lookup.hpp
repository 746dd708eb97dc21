// How an image is found below the routes: the directory database and the row, the caller's
// visibility of the directory, and the small lookups several operations share (current
// file_hash, file name, file paths, the path whose content still has a hash, whether a hash
// is still in use). Blocking functions for a blocking-pool job; each holds at most one pooled
// connection at a time.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "server/zones.hpp"
#include "services/viewer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::services::images {

inline constexpr std::string_view kDirectoryNotFound = "Directory not found";
inline constexpr std::string_view kImageNotFound = "Image not found";
inline constexpr std::string_view kImageFileNotFound = "Image file not found";

// The directories of `library` the viewer may see now (zone and family lock); nullopt means
// all of them.
AppResult<server::VisibleDirectories> visible_directories(db::Library& library,
                                                          const Viewer& viewer);
bool is_visible(const server::VisibleDirectories& visible, std::int64_t directory_id);

// What a batch over image ids did: how many ids succeeded, and each failed id with the text of
// its error.
struct BatchOutcome {
  std::int64_t succeeded = 0;
  std::vector<std::pair<std::int64_t, std::string>> errors;
};

// Whether a caller restricted to `visible` may see an image of the library's main database:
// one of its file rows must lie in a visible watched directory.
bool main_image_visible(db::Connection& main, std::int64_t image_id,
                        const server::VisibleDirectories& visible);

// A connection of the directory's existing database: `missing` when there is none (no
// database is ever created here), Internal with the opening failure's own text, or
// Internal "Connection pool error: ...".
AppResult<db::PooledConnection> open_directory_db(db::Library& library, std::int64_t directory_id,
                                                  AppError missing);

// The image's stored file_hash: NotFound "Directory not found" or "Image not found", or
// the failures of open_directory_db and "Database error: ...".
AppResult<std::string> current_image_file_hash(db::Library& library, std::int64_t directory_id,
                                               std::int64_t image_id);

// The image's `filename`; a missing row is the database's no-rows error.
Result<std::string> image_filename(db::Connection& conn, std::int64_t image_id);

enum class FilePaths {
  All,              // every file row, unordered
  Existing,         // file_exists = 1, by id
  ExistingAndKept,  // file_exists = 1 and not discarded, by id
};
// The `original_path` of the image's file rows of that kind; the first failing row ends it.
Result<std::vector<std::string>> image_file_paths(db::Connection& conn, std::int64_t image_id,
                                                  FilePaths which);

// The first candidate that is a regular file whose content has `file_hash` (sampled, else
// whole-file hash); nothing when none has.
std::optional<std::string> find_path_matching_hash(const std::vector<std::string>& candidates,
                                                   std::string_view file_hash);

// True when a directory database of the library holds an image with `file_hash`, leaving
// out the image `exclude` names (directory_id, image_id). A directory whose query fails
// counts as not using it.
AppResult<bool> file_hash_in_use(
    db::Library& library, std::string_view file_hash,
    std::optional<std::pair<std::int64_t, std::int64_t>> exclude = std::nullopt);

// Where an image id lives when no directory is named.
struct ImageDirectorySearch {
  std::optional<std::int64_t> directory_id;  // the first visible directory database holding it
  bool held = false;                         // some directory database, visible or not, holds it
};
// Looks in the library's directory databases in folder-listing order; directories whose
// database cannot be opened or queried are skipped.
ImageDirectorySearch find_image_directory(db::DirectoryDbCache& cache, std::int64_t image_id,
                                          const server::VisibleDirectories& visible = {});

// Every directory database of the library that holds an image row with this id, in
// folder-listing order; directories that cannot be opened or queried are left out.
std::vector<std::int64_t> directories_holding_image(db::DirectoryDbCache& cache,
                                                    std::int64_t image_id);

}  // namespace varnica::services::images
