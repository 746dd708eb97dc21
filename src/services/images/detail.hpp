// The detail of one image: its row, tags and files, from the store of the folder that holds
// it (in the main database: that folder's files only) or, for an id no folder's own database
// holds, from the library's main database; reading it counts a view. A restricted caller
// sees no file name or path of a folder hidden from it. Blocking; call from a blocking-pool
// job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/access/zones.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace varnica::services::images {

// The image's detail as a caller restricted to `visible` may see it, from folder
// `directory_id` when given, else from the one database holding the id (a folder's own or the
// main one).
// NotFound "Image {id} not found in directory {directory_id}" or "Image not found";
// BadRequest "Image id {id} names images in several directories" for a bare id that several
// databases hold.
AppResult<nlohmann::json> image_detail(const std::shared_ptr<db::Library>& library,
                                       const access::VisibleDirectories& visible,
                                       std::int64_t image_id,
                                       std::optional<std::int64_t> directory_id);

// The image's tags as {"category","name"} objects ordered by category, then name: the tag
// ids from the store's connection `directory`, their names from the library's main database
// (`main`, which is `directory` itself for a folder kept there). Tag ids without a tag row
// are left out.
AppResult<nlohmann::json> load_image_tags(db::Connection& main, db::Connection& directory,
                                          std::int64_t image_id);

}  // namespace varnica::services::images
