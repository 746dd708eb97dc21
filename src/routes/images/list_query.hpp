// The blocking job of GET /api/images: chooses the libraries and the directories the client
// may see, asks each directory database (or the main database) for its rows, merges, sorts
// and pages them. Run on the blocking pool; holds at most one main-database connection at a
// time, so concurrent requests cannot exhaust a library's pool.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/library.hpp"
#include "routes/images/directory_query.hpp"
#include "routes/images/filters.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::images {

// The (show_images, show_videos) switches of a watched directory; no row is a failure.
AppResult<std::pair<bool, bool>> read_directory_show_flags(db::Connection& main_db,
                                                           std::int64_t directory_id);
// The directory's name; none for a NULL name, no row or any failure.
std::optional<std::string> read_directory_name(db::Connection& main_db, std::int64_t directory_id);

// The libraries a list request takes part in: the one `library_id` names ("primary" or a
// uuid), else every open library, primary first. NotFound "Library '{id}' not found or not
// mounted" for an id that names no open library.
AppResult<std::vector<std::shared_ptr<db::Library>>> chosen_libraries(
    const app::AppState& state, const std::optional<std::string>& library_id);

// The page and total of `query` for a client at `peer_ip`. NotFound "Library '{id}' not found
// or not mounted" for an unknown `library_id`; pool, visibility and single-directory failures
// as Internal errors. In the merged path a directory whose query fails is logged and left out.
AppResult<ItemPage> run_image_list_query(std::string_view peer_ip, const ImageListQuery& query,
                                         app::AppState& state,
                                         const Clock& clock = Clock::system());

}  // namespace varnica::routes::images
