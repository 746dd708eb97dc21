// The image list engine: chooses the libraries and the directories a client may see, asks
// each directory database (or the main database) for its rows, merges, sorts and pages them.
// Takes a query record and the open libraries and knows nothing of HTTP. Run on the blocking
// pool; the directories of one request are read in parallel on the engine's own few threads.
// Holds at most one main-database connection at a time, and none while directories are
// read, so concurrent requests cannot exhaust a library's pool.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/library.hpp"
#include "services/listing/directory_query.hpp"
#include "services/listing/filters.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::services::listing {

// The libraries a list request takes part in: the one `library_id` names ("primary" or a
// uuid), else every open library, primary first. NotFound "Library '{id}' not found or not
// mounted" for an id that names no open library.
AppResult<std::vector<std::shared_ptr<db::Library>>> chosen_libraries(
    const db::LibraryRegistry& libraries, const std::optional<std::string>& library_id);

// The page and total of `query` for a client at `peer_ip`. NotFound "Library '{id}' not found
// or not mounted" for an unknown `library_id`; pool, visibility and single-directory failures
// as Internal errors. In the merged path a directory whose query fails is logged and left out.
// `family_locked` is the family-mode lock as read once for this request.
AppResult<ItemPage> run_image_list_query(std::string_view peer_ip, const ImageListQuery& query,
                                         const db::LibraryRegistry& libraries, bool family_locked,
                                         const Clock& clock = Clock::system());

}  // namespace varnica::services::listing
