// Removing images from a library: one image of a named directory, or a batch of addressed
// pictures. An act on a folder's picture removes that folder's file rows only, and the
// picture's row once no file row of it is left; the rows go in one transaction, the media
// files (the folder's own) only when asked, the thumbnail and preview frames once no picture
// of the library shares the content. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/images/lookup.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varnica::services::images {

// Deletes the image of directory `directory_id` from the folder's store (its files there too
// with `delete_files`) and lowers the directory's image count. NotFound "Directory not
// found" or "Image not found".
AppResult<void> delete_directory_image(db::Library& library, std::int64_t directory_id,
                                       std::int64_t image_id, bool delete_files);

// Deletes each picture a caller restricted to what `libraries` shows may see, from the store
// that holds it (a main-database picture named by id alone: its file rows the caller may
// see). A failure (library not mounted, directory or row missing) is that picture's error
// only.
BatchOutcome delete_images(LibraryResolver& libraries, const std::vector<ImageRef>& refs,
                           bool delete_files);

}  // namespace varnica::services::images
