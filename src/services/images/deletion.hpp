// Removing images from a library: one image of a named directory, or a batch of ids of the
// primary library. The rows of one image go in one transaction; the media files only when
// asked; the thumbnail and preview frames once no other image of the library shares the
// content. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "server/zones.hpp"
#include "services/images/lookup.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varnica::services::images {

// Deletes the image of directory `directory_id` (its files too with `delete_files`) and
// lowers the directory's image count. NotFound "Directory not found" or "Image not found".
AppResult<void> delete_directory_image(db::Library& library, std::int64_t directory_id,
                                       std::int64_t image_id, bool delete_files);

// Deletes each id of the primary library that a caller restricted to `visible` may see: from
// the one directory database that holds it, else from the main database. An id that names
// images in several directories, or none the caller sees, is an error of that id only.
BatchOutcome delete_images(db::Library& library, const server::VisibleDirectories& visible,
                           const std::vector<std::int64_t>& ids, bool delete_files);

}  // namespace varnica::services::images
