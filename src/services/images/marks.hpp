// The marks a user puts on one image: the favourite flag (with the cached favourite count of
// each folder holding the picture) and the content rating, written in the folder's store. Blocking;
// call from a blocking-pool job. The caller has checked that the viewer may see the directory.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/access/zones.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::images {

inline constexpr std::string_view kDirectoryDbNotFound = "Directory database not found";

// Sets the flag to `wanted` and, when it really changed, moves `favorited_count` by one
// (never below 0) for every folder holding the picture: the directory, or in the main
// database each folder with a file of it. The flag changes through one conditional UPDATE,
// so concurrent calls cannot move the count twice. NotFound "Directory database not found" or
// "Image not found".
AppResult<bool> set_favorite(db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                             bool wanted);

// Flips the flag in one statement (two flips at once cannot both write one value) and returns
// the new value. NotFound "Directory not found" or "Image not found".
AppResult<bool> toggle_favorite(db::Library& library, std::int64_t directory_id,
                                std::int64_t image_id);

// Writes the rating of the image in directory `directory_id` or, without one, of the one
// database holding the id: a visible directory's, or the main database's when one of the
// row's files lies in a visible directory. NotFound "Image not found" otherwise; BadRequest
// "Image id {id} names images in several directories" for a bare id that several hold.
AppResult<void> set_rating(db::Library& library, const access::VisibleDirectories& visible,
                           std::optional<std::int64_t> directory_id, std::int64_t image_id,
                           const std::string& rating);

}  // namespace varnica::services::images
