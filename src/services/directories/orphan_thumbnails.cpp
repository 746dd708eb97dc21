/*
 * Collects the thumbnail names that the library's images still use, first from the main database
 * and then from each folder that has its own, and only then lists the thumbnails folder and
 * deletes the rest. Any failure while names are gathered returns 0 before a file is touched.
 * Callers take run_started before the call, since it separates old files from ones made during the
 * run.
 */
#include "services/directories/orphan_thumbnails.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "db/library.hpp"
#include "services/directories/record.hpp"
#include "services/folder_store/folder_store.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <unordered_set>

namespace varnica::services::directories {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kWebp = ".webp";

// Adds the thumbnail names of the images behind `conn`; false when they cannot be read.
bool add_known_names(db::Connection& conn, std::unordered_set<std::string>& known) {
  auto st = conn.prepare("SELECT file_hash FROM images WHERE file_hash IS NOT NULL");
  if (!st) return false;
  for (;;) {
    auto more = st->step();
    if (!more) return false;
    if (!*more) return true;
    // A thumbnail is named after the first 16 characters of the hash, so images that share them
    // share one file, and it stays while any of them is indexed.
    known.insert(st->get_text(0).substr(0, 16) + std::string(kWebp));
  }
}

}  // namespace

std::int64_t clean_orphan_thumbnails(db::Library& library, fs::file_time_type run_started) {
  const fs::path folder = library.thumbnails_dir();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return 0;

  std::unordered_set<std::string> known;
  {
    // The scope hands the main connection back to the pool before the folders are opened.
    auto main_db = library.pool->get();
    if (!main_db || !add_known_names(main_db->get(), known)) return 0;
  }
  const auto folders = folder_store::list_folders(library);
  if (!folders) return 0;
  for (const auto& folder : *folders) {
    // The main database's pictures are known already.
    if (folder.storage == db::FolderStorage::MainDatabase) continue;
    auto store = folder_store::FolderStore::open_as(library, folder.id, folder.storage);
    // A partly filled set would make the images of this folder look like orphans, so one
    // unreadable store ends the pass.
    if (!store || !add_known_names(store->conn(), known)) return 0;
  }

  std::int64_t count = 0;
  fs::directory_iterator listing(folder, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    if (ec) break;
    const std::string name = utf8_lossy(listing->path().filename().native());
    if (name.size() < kWebp.size() ||
        name.compare(name.size() - kWebp.size(), kWebp.size(), kWebp) != 0)
      continue;
    if (known.count(name)) continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(listing->path(), time_ec);
    // A file whose time cannot be read is kept as well.
    if (time_ec || written >= run_started) continue;
    std::error_code remove_ec;
    // A file that is already gone or cannot be removed is not counted, and the pass goes on.
    if (fs::remove(listing->path(), remove_ec)) ++count;
  }
  if (count > 0) {
    log_info(kLogTarget,
             fmt::format("[Repair] Cleaned {} orphan thumbnails ({} known)", count, known.size()));
  }
  return count;
}

}  // namespace varnica::services::directories
