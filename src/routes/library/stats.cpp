// GET /api/library/stats, /api/library/untagged and /api/library/events.
#include "app/state.hpp"
#include "db/counts.hpp"
#include "routes/event_stream.hpp"
#include "routes/library/directory_walk.hpp"
#include "routes/library/routes.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::library {

// Splits the figures by where they live: images, favorites, ratings and missing files are summed
// over the databases that walk_directory_dbs hands to the callback, while tags, watch directories
// and the task queue are counted once on the main connection. An error from the walk ends the
// request without partial totals.
AppResult<http::Response> get_library_stats(const http::Request&, app::AppState& state) {
  db::Library& library = *state.libraries.primary();
  auto main = VARNICA_TRY(library.pool->get());

  std::int64_t total_images = 0, favorites = 0, missing_files = 0;
  nlohmann::json by_rating = nlohmann::json::object();
  VARNICA_TRY_VOID(walk_directory_dbs(
      library, walked_directory_ids(library),
      [&](std::int64_t, db::Connection& conn) -> AppResult<void> {
        total_images += db::count_or_zero(conn, "SELECT COUNT(*) FROM images");
        favorites += db::count_or_zero(conn, "SELECT COUNT(*) FROM images WHERE is_favorite = 1");
        // GROUP BY gives one row per rating within a single directory, so the rows still have to
        // be merged across directories.
        if (auto st = conn.prepare("SELECT rating, COUNT(*) FROM images GROUP BY rating")) {
          for (;;) {
            auto more = st->step();
            if (!more || !*more) break;
            // Images with a NULL rating are left out of by_rating, while an empty text is counted
            // as "unrated"; the ratings can therefore add up to less than total_images.
            auto rating = st->get_opt_text(0);
            if (!rating) continue;
            const std::string key = rating->empty() ? "unrated" : *rating;
            // The default of 0 covers the first directory that has this rating: 3 images in one
            // directory and 2 in the next give 0 + 3, then 3 + 2 = 5.
            by_rating[key] = by_rating.value(key, std::int64_t{0}) + st->get_int64(1);
          }
        }
        missing_files += db::count_or_zero(
            conn, "SELECT COUNT(*) FROM image_files WHERE file_status = 'missing'");
        return {};
      }));

  return http::json_response({
      {"total_images", total_images},
      {"favorites", favorites},
      {"total_tags", db::count_or_zero(*main, "SELECT COUNT(*) FROM tags")},
      {"watch_directories", db::count_or_zero(*main, "SELECT COUNT(*) FROM watch_directories")},
      {"missing_files", missing_files},
      {"by_rating", std::move(by_rating)},
      {"queue",
       {{"pending",
         db::count_or_zero(*main, "SELECT COUNT(*) FROM task_queue WHERE status = 'pending'")},
        {"processing",
         db::count_or_zero(*main,
                           "SELECT COUNT(*) FROM task_queue WHERE status = 'processing'")}}},
  });
}

// Counts, per directory database, the images whose id has no row in that database's own
// image_tags, and sums the results.
AppResult<http::Response> get_untagged_count(const http::Request&, app::AppState& state) {
  db::Library& library = *state.libraries.primary();
  std::int64_t total = 0;
  VARNICA_TRY_VOID(walk_directory_dbs(
      library, walked_directory_ids(library),
      [&](std::int64_t, db::Connection& conn) -> AppResult<void> {
        total += db::count_or_zero(conn,
                                   "SELECT COUNT(*) FROM images WHERE id NOT IN "
                                   "(SELECT DISTINCT image_id FROM image_tags)");
        return {};
      }));
  return http::json_response({{"untagged_count", total}});
}

AppResult<http::Response> stream_library_events(const http::Request&, app::AppState& state) {
  return sse_response(state.events->library.subscribe());
}

}  // namespace varnica::routes::library
