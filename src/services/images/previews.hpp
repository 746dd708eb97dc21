// What a video's preview stills are made from, at the version the caller asks for. Blocking;
// call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/images/stored_image.hpp"

#include <string>
#include <vector>

namespace varnica::services::images {

// Nothing when `file_hash` is the image's current version; NotFound "Preview version is no
// longer current" when it is not, or the lookup failures.
AppResult<void> check_preview_version(db::Library& library, const StoredImage& image,
                                      const std::string& file_hash);

struct PreviewSource {
  std::string filename;                 // the image's `filename`
  std::vector<std::string> candidates;  // its existing, kept files, by id
};

// The image's name and files once check_preview_version has passed.
AppResult<PreviewSource> preview_source(db::Library& library, const StoredImage& image,
                                        const std::string& file_hash);

}  // namespace varnica::services::images
