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
#include <string>
#include <string_view>

namespace varnica::services::share {

// A picture a share may name: its directory and its content then.
struct ShareablePicture {
  std::int64_t directory_id = 0;
  std::string file_hash;
};

// The directory of an image that exists in a directory the viewer may see: `directory_id`
// when given, else the one directory database holding the bare id (place_bare_id's
// BadRequest when several databases hold it). NotFound "Image not found".
AppResult<ShareablePicture> shareable_picture(db::Library& library, const Viewer& viewer,
                                              std::int64_t image_id,
                                              std::optional<std::int64_t> directory_id);

// Whether the address still names a picture with this content; false when it cannot be read.
bool still_shows(db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                 std::string_view file_hash);

// The shared image's record with its URLs; null when its directory or row is gone.
AppResult<nlohmann::json> shared_image(db::Library& library, std::int64_t directory_id,
                                       std::int64_t image_id);

// The duration of the shared image, 0 when unknown.
double shared_image_duration(db::Library& library, std::int64_t directory_id,
                             std::int64_t image_id);

}  // namespace varnica::services::share
