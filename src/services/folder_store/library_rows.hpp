// The statements of the library-wide jobs over a library's folders in either store: the
// statistics, the maintenance jobs, the tag-file runs and their tag recount. A folder's own
// database holds that folder's pictures only and is read whole; the main database holds the
// pictures of every folder kept there (and, during a migration, copies of folders still kept
// in their own), so its statements are limited to a set of main folders, and a picture that
// two of them hold counts once. Blocking; call from a blocking-pool job.
#pragma once
#include "services/folder_store/folder_store.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varnica::services::folder_store {

// The part of one database that a sweep reads.
class SweepScope {
 public:
  // Every row: a folder's own database.
  static SweepScope whole() { return SweepScope({}); }
  // The main database's pictures that any of `folder_ids` holds, and those folders' file rows.
  static SweepScope main_folders(const std::vector<std::int64_t>& folder_ids);

  // Conditions to append after a WHERE clause ("" for the whole database): `column` names a
  // picture id (as "id", "i.id" or "image_id"); `alias` is the image_files alias with its dot.
  std::string pictures(std::string_view column) const;
  std::string files(std::string_view alias = {}) const;

 private:
  explicit SweepScope(std::string ids) : ids_(std::move(ids)) {}
  std::string ids_;  // the folder ids joined by ",", empty for the whole database
};

// The ids of the folders kept in the main database, in listing order.
std::vector<std::int64_t> main_folder_ids(const std::vector<FolderEntry>& folders);
// The number of folders that keep a database of their own.
std::size_t own_database_count(const std::vector<FolderEntry>& folders);

// --- statistics
struct PictureTotals {
  std::int64_t images = 0, favorites = 0, missing_files = 0, untagged = 0;
  std::map<std::string, std::int64_t> by_rating;  // an empty rating counts as "unrated"
};
// Adds the counts of the scope's pictures on `conn`. A count that cannot be read adds 0, a
// rating count that cannot be read adds nothing.
void add_picture_totals(db::Connection& conn, const SweepScope& scope, PictureTotals& totals);

// --- maintenance
// The folder's pictures that carry no tag, by id.
Result<std::vector<std::int64_t>> untagged_image_ids(FolderStore& store);
// (file hash, source path) of every present file row of the folder; a picture with several
// file rows gives several pairs.
Result<std::vector<std::pair<std::string, std::string>>> thumbnail_sources(FolderStore& store);
// The paths of every file row of the folder, by id.
Result<std::vector<std::string>> folder_file_paths(FolderStore& store);

// --- tag files
// (image id, path) of the folder's present files that curation has not discarded, by path
// then image id; at most `limit` rows.
Result<std::vector<std::pair<std::int64_t, std::string>>> sidecar_media(FolderStore& store,
                                                                        std::int64_t limit);
// Adds, for each of `tag_ids`, its links to the scope's pictures on `conn` to `usage`.
Result<void> add_tag_usage(db::Connection& conn, const SweepScope& scope,
                           const std::set<std::int64_t>& tag_ids,
                           std::map<std::int64_t, std::int64_t>& usage);
// The folders with a file row of the main database's picture, by id.
Result<std::vector<std::int64_t>> folders_holding(db::Connection& main, std::int64_t image_id);
// The number of the scope's pictures that carry at least one tag.
Result<std::int64_t> tagged_picture_count(db::Connection& conn, const SweepScope& scope);

}  // namespace varnica::services::folder_store
