// How an image is found below the routes: the store of its folder (or, named by id alone, the
// library's main database) as the folder's recorded storage says, the caller's visibility of
// the folder, and the small lookups several operations share. Blocking functions for a
// blocking-pool job; each holds at most one pooled connection at a time.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/access/zones.hpp"
#include "services/folder_store/picture_rows.hpp"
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

// The databases of `library` holding a row with a bare image id: the own databases of its
// folders (by folder id; unreadable ones left out) and whether the main database does. The
// main database is not asked once two folders hold the id; `main`, when given, is a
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
  const db::LibraryRegistry& registry() const { return libraries_; }

 private:
  const db::LibraryRegistry& libraries_;
  Viewer viewer_;
  std::deque<Open> open_;  // stable addresses while it grows
};

// A connection to the database that holds `ref`'s row in `open`'s library: its folder's as
// open_image_db finds it (NotFound "Directory not found" when it has neither or the viewer
// may not see it; "Image not found" for a placed bare id) or, without a directory, the main
// database's once one of the row's files lies in a visible directory (NotFound "Image not found"
// otherwise).
AppResult<db::PooledConnection> open_ref_db(const LibraryResolver::Open& open, const ImageRef& ref);

// Whether a caller restricted to `visible` may see an image of the library's main database:
// one of its file rows must lie in a visible watched directory.
bool main_image_visible(db::Connection& main, std::int64_t image_id,
                        const access::VisibleDirectories& visible);

// A connection of the database holding image `image_id` of directory `directory_id`, as the
// folder's recorded storage says: its own database, or the library's main database once one
// of the image's file rows lies in that folder (NotFound "Image not found" otherwise).
// `missing` when the library watches no such folder; Internal with the opening failure's own
// text, or "Connection pool error: ...".
AppResult<db::PooledConnection> open_image_db(db::Library& library, std::int64_t directory_id,
                                              std::int64_t image_id, AppError missing);

// The store of `ref`'s picture in `open`'s library: its folder's (NotFound "Directory not
// found" when the library watches no such folder or the viewer may not see it, "Image not
// found" for a placed bare id) or, without a directory, the main database as the viewer sees
// it. Whether the store holds the picture is the caller's question.
AppResult<folder_store::PictureStore> open_ref_store(const LibraryResolver::Open& open,
                                                     const ImageRef& ref);

using folder_store::FilePaths;

// The path of the image's first existing file row in its folder; nothing when there is none
// or on any failure. The path is not tested on disk.
std::optional<std::string> existing_file_path(db::Library& library, std::int64_t directory_id,
                                              std::int64_t image_id);

// The first candidate that is a regular file whose content has `file_hash` (sampled, else
// whole-file hash); nothing when none has.
std::optional<std::string> find_path_matching_hash(const std::vector<std::string>& candidates,
                                                   std::string_view file_hash);

}  // namespace varnica::services::images
