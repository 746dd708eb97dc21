// Where the routes that serve an image's bytes read its row and its file rows: the store of
// the folder named by the address (its own database, or the library's main database with
// that folder's file rows, as the folder's record says), or the main database for a picture
// named by its library alone. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/access/zones.hpp"
#include "services/folder_store/picture_rows.hpp"
#include "services/images/lookup.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace varnica::services::images {

// Where one addressed image is stored.
struct StoredImage {
  bool in_main = false;  // the library's main database, else the folder's own
  // The folder named by the address; none for a main-database picture named by id alone.
  std::optional<std::int64_t> directory_id;
  std::int64_t image_id = 0;
  // What the caller may see of a picture named by id alone.
  access::VisibleDirectories visible;
};

// Where the image is (`directory_id` none: a main-database image named by its library
// alone), as a caller restricted to `visible` may see it. NotFound "Directory not found" for
// a directory hidden from the caller or not watched by the library; "Image not found" for a
// main-database image the caller may not see; BadRequest "directory_id is required" for an
// id without a directory in a library with a folder that keeps its own database (the id
// alone names no one image there); Internal for a main database that cannot be read.
AppResult<StoredImage> locate_stored_image(db::Library& library,
                                           std::optional<std::int64_t> directory_id,
                                           std::int64_t image_id,
                                           const access::VisibleDirectories& visible);

// The store that holds the image: its folder's (NotFound "Directory not found" when the
// folder has gone since), or the main database as the caller sees it.
AppResult<folder_store::PictureStore> open_stored_image(db::Library& library,
                                                        const StoredImage& image);

// The image's current file_hash: NotFound "Image not found" when the store does not hold it,
// Internal "Database error: ..." otherwise.
AppResult<std::string> stored_file_hash(folder_store::PictureStore& store, std::int64_t image_id);

}  // namespace varnica::services::images
