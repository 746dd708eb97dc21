/*
 * Sums picture counts folder by folder over both kinds of storage, and reads the tag, folder and
 * queue counts from the main database. Both public functions take their picture numbers from one
 * shared helper, so they cover the same folders.
 */
#include "services/library/stats.hpp"

#include "db/counts.hpp"
#include "services/folder_store/library_rows.hpp"

#include <vector>

namespace varnica::services::library {
namespace {

// Every own database whole (one that does not open is left out), then the pictures of the
// main folders on `main`, each once however many folders hold it.
AppResult<folder_store::PictureTotals> picture_totals(db::Library& library, db::Connection& main) {
  folder_store::PictureTotals totals;
  std::vector<std::int64_t> in_main;
  for (const folder_store::FolderEntry& folder : VARNICA_TRY(folder_store::list_folders(library))) {
    // Main-database folders are only gathered here and swept together after the loop: with a sweep
    // per folder, a picture held by folders 3 and 7 would count twice.
    if (folder.storage == db::FolderStorage::MainDatabase) {
      in_main.push_back(folder.id);
      continue;
    }
    auto store = folder_store::FolderStore::open_as(library, folder.id, folder.storage);
    // Adds to the running totals; a failed open is not returned as an error, while a failure to
    // list the folders ends the whole count.
    if (store)
      folder_store::add_picture_totals(store->conn(), folder_store::SweepScope::whole(), totals);
  }
  if (!in_main.empty())
    folder_store::add_picture_totals(main, folder_store::SweepScope::main_folders(in_main), totals);
  return totals;
}

}  // namespace

AppResult<LibraryStats> library_stats(db::Library& library) {
  auto main = VARNICA_TRY(library.pool->get());
  const folder_store::PictureTotals totals = VARNICA_TRY(picture_totals(library, *main));
  LibraryStats stats;
  stats.total_images = totals.images;
  stats.favorites = totals.favorites;
  stats.missing_files = totals.missing_files;
  stats.by_rating = totals.by_rating;
  stats.total_tags = db::count_or_zero(*main, "SELECT COUNT(*) FROM tags");
  stats.watch_directories = db::count_or_zero(*main, "SELECT COUNT(*) FROM watch_directories");
  // A task in any other status shows up in neither queue number.
  stats.queue_pending =
      db::count_or_zero(*main, "SELECT COUNT(*) FROM task_queue WHERE status = 'pending'");
  stats.queue_processing =
      db::count_or_zero(*main, "SELECT COUNT(*) FROM task_queue WHERE status = 'processing'");
  return stats;
}

AppResult<std::int64_t> untagged_image_count(db::Library& library) {
  auto main = VARNICA_TRY(library.pool->get());
  return VARNICA_TRY(picture_totals(library, *main)).untagged;
}

}  // namespace varnica::services::library
