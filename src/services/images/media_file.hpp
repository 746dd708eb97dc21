// Which of an image's recorded files is sent when its bytes are asked for. Blocking; call
// from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/images/stored_image.hpp"

#include <optional>
#include <string>

namespace varnica::services::images {

// The recorded file to send for the image: its only existing file row, else the first whose
// content has the current file_hash. NotFound "Image file not found", "No file matches the
// current image version", "Media version is no longer current" (a given `file_hash` that is
// not the current one), or the lookup failures.
AppResult<std::string> resolve_media_path(db::Library& library, const StoredImage& image,
                                          const std::optional<std::string>& file_hash);

}  // namespace varnica::services::images
