// How the routes of one image find it: the query that names it, the library, the directory
// database and the row, the caller's visibility of the directory, and the small lookups
// several routes share (current file_hash, file name, file paths, the path whose content
// still has a hash, whether a hash is still in use). Blocking functions for the handler's
// job on the blocking pool; each holds at most one pooled connection at a time.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "http/readers.hpp"
#include "server/zones.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

inline constexpr std::string_view kDirectoryNotFound = "Directory not found";
inline constexpr std::string_view kImageNotFound = "Image not found";
inline constexpr std::string_view kImageFileNotFound = "Image file not found";
inline constexpr std::string_view kDirectoryIdRequired = "directory_id is required";
inline constexpr std::string_view kLibraryIdRequired = "library_id is required";
inline constexpr std::string_view kFileHashRequired = "file_hash is required";

// The query of the per-image read routes; each route says which keys it requires.
struct ImageQuery {
  std::optional<std::string> library_id;
  std::optional<std::int64_t> directory_id;
  std::optional<std::string> file_hash;
};

// Reads `library_id`, `directory_id` and `file_hash`; other keys are ignored. Refused with
// the reader's 400 "Failed to deserialize query string: ..." texts.
http::Read<ImageQuery> read_image_query(const http::Request& request);

// The `image_ids` array of a batch body: signed 64-bit integers, refused with 422 otherwise.
http::Read<std::vector<std::int64_t>> read_image_ids(const http::JsonFields& body);

// An image named within a library.
struct ImageAddress {
  std::string library_id;  // as the client sent it
  std::int64_t directory_id = 0;
  std::int64_t image_id = 0;
};

// The address of a route that requires both ids: BadRequest "directory_id is required",
// then "library_id is required".
AppResult<ImageAddress> require_address(const ImageQuery& query, std::int64_t image_id);

// The primary library for an absent id or exactly "primary", else the open library of that
// uuid; NotFound "Library '{id}' not found or not mounted" otherwise.
AppResult<std::shared_ptr<db::Library>> resolve_library(app::AppState& state,
                                                        const std::optional<std::string>& id);

// The directories of `library` the request's peer may see now (zone and family lock);
// nullopt means all of them.
AppResult<server::VisibleDirectories> visible_directories(app::AppState& state,
                                                          db::Library& library,
                                                          std::string_view peer_ip);
bool is_visible(const server::VisibleDirectories& visible, std::int64_t directory_id);

// Success when the peer may see the directory, else `hidden` (the route's own not-found).
AppResult<void> require_visible_directory(app::AppState& state, db::Library& library,
                                          std::string_view peer_ip, std::int64_t directory_id,
                                          AppError hidden);

// One image as a route that requires both ids names it, once the caller may see it.
struct AddressedImage {
  ImageQuery query;
  ImageAddress address;
  std::shared_ptr<db::Library> library;
};
// Reads {image_id} and the query, requires directory_id and library_id, resolves the library
// and checks the caller sees the directory (NotFound "Directory not found" otherwise). Every
// refusal comes as the response to send.
http::Read<AddressedImage> read_visible_image(const http::Request& request, app::AppState& state);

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

}  // namespace varnica::routes::images
