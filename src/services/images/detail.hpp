// The detail of one image: its row, tags and files, from the directory database that holds
// it or (for an id no directory holds) from the library's main database; reading it counts a
// view. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/access/zones.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace varnica::services::images {

// The image's detail as a caller restricted to `visible` may see it, from `directory_id`
// when given (the main database's row for a directory that has no database of its own),
// else from the one database holding the id (a directory's or the main one).
// NotFound "Image {id} not found in directory {directory_id}" or "Image not found";
// BadRequest "Image id {id} names images in several directories" for a bare id that several
// databases hold.
AppResult<nlohmann::json> image_detail(const std::shared_ptr<db::Library>& library,
                                       const access::VisibleDirectories& visible,
                                       std::int64_t image_id,
                                       std::optional<std::int64_t> directory_id);

// The image's tags as {"category","name"} objects ordered by category, then name: the tag
// ids from the directory connection, their names from the library's main database. Tag ids
// without a tag row are left out.
AppResult<nlohmann::json> load_image_tags(db::ConnectionPool& main_pool, db::Connection& directory,
                                          std::int64_t image_id);

}  // namespace varnica::services::images
