// Where the routes that serve an image's bytes read its row and its file rows: the
// directory's own database, or the library's main database for a watched directory that
// keeps its images there (it has no database file of its own) and for a main-database image
// that lies in no directory. In the main database only the file rows of the named directory
// belong to the address. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/access/zones.hpp"
#include "services/images/lookup.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::images {

// Where one addressed image is stored.
struct StoredImage {
  bool in_main = false;  // the library's main database, else the directory's own
  // The directory named by the address; in the main database its file rows are the image's.
  std::optional<std::int64_t> directory_id;
  std::int64_t image_id = 0;
};

// Where the image is (`directory_id` none: a main-database image named by its library
// alone), as a caller restricted to `visible` may see it. NotFound "Directory not found" for
// a directory hidden from the caller, or one that has no database and is not watched by the
// library; "Image not found" for a main-database image the caller may not see; BadRequest
// "directory_id is required" for an id without a directory in a library whose directories
// have databases of their own (the id alone names no one image there); Internal for a main
// database that cannot be read.
AppResult<StoredImage> locate_stored_image(db::Library& library,
                                           std::optional<std::int64_t> directory_id,
                                           std::int64_t image_id,
                                           const access::VisibleDirectories& visible);

// A connection of the database that holds the image: the failures of open_directory_db
// (NotFound "Directory not found" when the directory's database has gone since), or the
// main pool's.
AppResult<db::PooledConnection> open_stored_db(db::Library& library, const StoredImage& image);

// The image's current file_hash: NotFound "Image not found" when its row is missing (in the
// main database also when it has no file row in the named directory), Internal "Database
// error: ..." otherwise.
AppResult<std::string> stored_file_hash(db::Connection& conn, const StoredImage& image);

// The `original_path` of the image's file rows of that kind (in the main database, those of
// the named directory); the first failing row ends it.
Result<std::vector<std::string>> stored_file_paths(db::Connection& conn, const StoredImage& image,
                                                   FilePaths which);

}  // namespace varnica::services::images
