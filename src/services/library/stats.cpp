#include "services/library/stats.hpp"

#include "db/counts.hpp"
#include "services/library/directory_walk.hpp"

namespace varnica::services::library {

AppResult<LibraryStats> library_stats(db::Library& library) {
  auto main = VARNICA_TRY(library.pool->get());
  LibraryStats stats;
  VARNICA_TRY_VOID(walk_directory_dbs(
      library, walked_directory_ids(library),
      [&](std::int64_t, db::Connection& conn) -> AppResult<void> {
        stats.total_images += db::count_or_zero(conn, "SELECT COUNT(*) FROM images");
        stats.favorites +=
            db::count_or_zero(conn, "SELECT COUNT(*) FROM images WHERE is_favorite = 1");
        if (auto st = conn.prepare("SELECT rating, COUNT(*) FROM images GROUP BY rating")) {
          for (;;) {
            auto more = st->step();
            if (!more || !*more) break;
            auto rating = st->get_opt_text(0);
            if (!rating) continue;
            stats.by_rating[rating->empty() ? "unrated" : *rating] += st->get_int64(1);
          }
        }
        stats.missing_files += db::count_or_zero(
            conn, "SELECT COUNT(*) FROM image_files WHERE file_status = 'missing'");
        return {};
      }));
  stats.total_tags = db::count_or_zero(*main, "SELECT COUNT(*) FROM tags");
  stats.watch_directories = db::count_or_zero(*main, "SELECT COUNT(*) FROM watch_directories");
  stats.queue_pending =
      db::count_or_zero(*main, "SELECT COUNT(*) FROM task_queue WHERE status = 'pending'");
  stats.queue_processing =
      db::count_or_zero(*main, "SELECT COUNT(*) FROM task_queue WHERE status = 'processing'");
  return stats;
}

AppResult<std::int64_t> untagged_image_count(db::Library& library) {
  std::int64_t total = 0;
  VARNICA_TRY_VOID(walk_directory_dbs(library, walked_directory_ids(library),
                                      [&](std::int64_t, db::Connection& conn) -> AppResult<void> {
                                        total += db::count_or_zero(
                                            conn,
                                            "SELECT COUNT(*) FROM images WHERE id NOT IN "
                                            "(SELECT DISTINCT image_id FROM image_tags)");
                                        return {};
                                      }));
  return total;
}

}  // namespace varnica::services::library
