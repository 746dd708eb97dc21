// How an image is found below the routes: the directory database and the row, the caller's
// visibility of the directory, and the small lookups several operations share (current
// file_hash, file name, file paths, the path whose content still has a hash, whether a hash
// is still in use). Blocking functions for a blocking-pool job; each holds at most one pooled
// connection at a time.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/access/zones.hpp"
#include "services/viewer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <memory>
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
AppResult<access::VisibleDirectories> visible_directories(db::Library& library,
                                                          const Viewer& viewer);
bool is_visible(const access::VisibleDirectories& visible, std::int64_t directory_id);

// A picture as a batch names it: its library ("primary" or a uuid; absent: the primary
// library), the directory whose database holds its row (absent: the library's main
// database) and the row's id. `addressed` tells an address the client sent from a bare id
// placed by place_bare_ids; only the former's error entry repeats the address.
struct ImageRef {
  std::optional<std::string> library_id;
  std::optional<std::int64_t> directory_id;
  std::int64_t image_id = 0;
  bool addressed = false;
};

// One failed picture of a batch: the reference and the text of its error.
struct BatchError {
  ImageRef ref;
  std::string error;
};

// What a batch did: how many pictures succeeded, and each failure in request order.
struct BatchOutcome {
  std::int64_t succeeded = 0;
  std::vector<BatchError> errors;
};

// The failures as error entries: {"error", "id"}, with "library_id" and "directory_id" too
// for an addressed picture.
nlohmann::json batch_errors_json(const std::vector<BatchError>& errors);

// BadRequest "Image id {id} names images in several directories".
AppError several_directories_error(std::int64_t image_id);

// The databases of `library` holding a row with a bare image id: its directory databases
// (folder-listing order; unreadable ones left out) and whether the main database does. The
// main database is not asked once two directories hold the id; `main`, when given, is a
// connection of it the caller already holds.
struct BareIdHolders {
  std::vector<std::int64_t> directories;
  bool in_main = false;
  std::size_t count() const { return directories.size() + (in_main ? 1 : 0); }
};
AppResult<BareIdHolders> bare_id_holders(db::Library& library, std::int64_t image_id,
                                         db::Connection* main = nullptr);

// Where a bare image id of `library` lives: the one directory database holding it, or the
// main database (also when nothing holds it, so the caller's lookup answers its own "not
// found"). An id that several directory databases hold, or a directory database and the main
// database, names no single picture: BadRequest "Image id {id} names images in several
// directories". Visibility plays no part here: a hidden holder still makes the id ambiguous.
AppResult<ImageRef> place_bare_id(db::Library& library, std::int64_t image_id);

// place_bare_id for each id in order; the first ambiguous id refuses the whole list.
AppResult<std::vector<ImageRef>> place_bare_ids(db::Library& library,
                                                const std::vector<std::int64_t>& ids);

// The library an address names: absent is the primary library, else as get_library finds it
// ("primary", the primary's uuid or a mounted library's uuid); null when none is open.
std::shared_ptr<db::Library> named_library(const db::LibraryRegistry& libraries,
                                           const std::optional<std::string>& library_id);

// The libraries a batch names, each opened once with what the viewer may see of it.
class LibraryResolver {
 public:
  LibraryResolver(const db::LibraryRegistry& libraries, Viewer viewer)
      : libraries_(libraries), viewer_(viewer) {}
  struct Open {
    std::shared_ptr<db::Library> library;
    access::VisibleDirectories visible;
  };
  // NotFound "Library '{id}' not found or not mounted", or the visibility query's failure.
  AppResult<const Open*> open(const std::optional<std::string>& library_id);

 private:
  const db::LibraryRegistry& libraries_;
  Viewer viewer_;
  std::deque<Open> open_;  // stable addresses while it grows
};

// A connection to the database that holds `ref`'s row in `open`'s library: its directory's
// as open_image_db finds it (NotFound "Directory not found" when it has neither or the viewer
// may not see it; "Image not found" for a placed bare id) or, without a directory, the main
// database's once one of the row's files lies in a visible directory (NotFound "Image not found"
// otherwise).
AppResult<db::PooledConnection> open_ref_db(const LibraryResolver::Open& open, const ImageRef& ref);

// Whether a caller restricted to `visible` may see an image of the library's main database:
// one of its file rows must lie in a visible watched directory.
bool main_image_visible(db::Connection& main, std::int64_t image_id,
                        const access::VisibleDirectories& visible);

// A connection of the directory's existing database: `missing` when there is none (no
// database is ever created here), Internal with the opening failure's own text, or
// Internal "Connection pool error: ...".
AppResult<db::PooledConnection> open_directory_db(db::Library& library, std::int64_t directory_id,
                                                  AppError missing);

// A connection of the database holding image `image_id` of directory `directory_id`: the
// directory's own, or the library's main database for a watched directory that keeps its
// pictures there once one of the image's file rows lies in that directory (NotFound "Image
// not found" otherwise). `missing` when the directory has neither; the failures of
// open_directory_db.
AppResult<db::PooledConnection> open_image_db(db::Library& library, std::int64_t directory_id,
                                              std::int64_t image_id, AppError missing);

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

// The path of the image's first existing file row, read from the database open_image_db
// finds; nothing when there is none or on any failure. The path is not tested on disk.
std::optional<std::string> existing_file_path(db::Library& library, std::int64_t directory_id,
                                              std::int64_t image_id);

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
                                          const access::VisibleDirectories& visible = {});

// Every directory database of the library that holds an image row with this id, in
// folder-listing order; directories that cannot be opened or queried are left out.
std::vector<std::int64_t> directories_holding_image(db::DirectoryDbCache& cache,
                                                    std::int64_t image_id);

}  // namespace varnica::services::images
