// The directory database that holds an image id, for shares and the image routes. Blocks
// briefly; call it from blocking jobs.
#pragma once
#include "db/library.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace varnica::services {

// The first directory database of `library`, in folder-listing order, that has an image with
// `image_id`; databases that cannot be opened or queried are skipped.
std::optional<std::int64_t> find_image_directory(db::Library& library, std::int64_t image_id);

}  // namespace varnica::services
