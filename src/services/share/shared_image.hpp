// The image a share session hands out, in its library: checking a new share names an image
// its creator may see, the image as a guest sees it, and its duration for the playlist.
// Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/viewer.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace varnica::services::share {

// The directory of an image that exists in a directory the viewer may see: `directory_id`
// when given, else the one directory database holding the bare id (place_bare_id's
// BadRequest when several databases hold it). NotFound "Image not found".
AppResult<std::int64_t> shareable_image_directory(db::Library& library, const Viewer& viewer,
                                                  std::int64_t image_id,
                                                  std::optional<std::int64_t> directory_id);

// The shared image's record with its URLs; null when its directory or row is gone.
AppResult<nlohmann::json> shared_image(db::Library& library, std::int64_t directory_id,
                                       std::int64_t image_id);

// The duration of the shared image, 0 when unknown.
double shared_image_duration(db::Library& library, std::int64_t directory_id,
                             std::int64_t image_id);

}  // namespace varnica::services::share
