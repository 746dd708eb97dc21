// The image query over a library's main database, for directories that keep their images
// there: filters, count and page in SQL, then the page's file rows, tags and directory names
// with one batch lookup each. Runs on the caller's thread, on the one connection it is given.
#pragma once
#include "core/app_error.hpp"
#include "db/sqlite.hpp"
#include "services/listing/directory_query.hpp"
#include "services/listing/filters.hpp"
#include "server/zones.hpp"

#include <chrono>
#include <cstdint>

namespace varnica::services::listing {

// The page [offset, offset + limit) of `query` among the images of the directories in
// `directories` (nullopt: every directory). With a directory set, an image is listed only
// when one of its live, not discarded file rows lies in a listed directory, and its
// `file_path`, `file_status` and `directory_name` come from such a row, so nothing of a
// hidden directory shows. Items carry `library_id` and URLs that name the image by it and by
// the directory of that file row. Failures are Internal "Database error: ...".
AppResult<ItemPage> query_shared_db_images(db::Connection& main_db, const ImageListQuery& query,
                                           std::int64_t limit, std::int64_t offset,
                                           const server::VisibleDirectories& directories,
                                           const std::string& library_id,
                                           std::chrono::system_clock::time_point now);

}  // namespace varnica::services::listing
