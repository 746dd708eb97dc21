// The image query over a library's main database, for directories that keep their images
// there: filters, count and page in SQL, then the page's file rows, tags and directory names
// with one batch lookup each. Runs on the caller's thread, on the one connection it is given.
#pragma once
#include "core/app_error.hpp"
#include "db/folder_storage.hpp"
#include "db/sqlite.hpp"
#include "services/access/zones.hpp"
#include "services/listing/directory_query.hpp"
#include "services/listing/filters.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace varnica::services::listing {

// A watched folder as the listing reads it: its two switches, its name and where its
// pictures live.
struct FolderInfo {
  bool show_images = true;
  bool show_videos = true;
  std::optional<std::string> name;
  db::FolderStorage storage = db::FolderStorage::OwnDatabase;
};
// The library's watched folders by id (only `only`, when given), with the storage each has
// recorded, from one statement; a folder recorded before storages were kept is placed by
// db::read_folder_storage. The record alone decides where a folder's pictures are read from.
AppResult<std::map<std::int64_t, FolderInfo>> read_folder_infos(
    db::Connection& main_db, const std::filesystem::path& directories_dir,
    std::optional<std::int64_t> only = {});
// The ids of the folders of `infos` that keep their own database.
std::unordered_set<std::int64_t> own_database_ids(const std::map<std::int64_t, FolderInfo>& infos);

// The page [offset, offset + limit) of `query` among the images of the directories in
// `directories` (nullopt: every directory). With a directory set, an image is listed only
// when one of its live, not discarded file rows lies in a listed directory, and its
// `file_path`, `file_status` and `directory_name` come from such a row, so nothing of a
// hidden directory shows. Items carry `library_id` and URLs that name the image by it and by
// the directory of that file row. Failures are Internal "Database error: ...".
AppResult<ItemPage> query_shared_db_images(db::Connection& main_db, const ImageListQuery& query,
                                           std::int64_t limit, std::int64_t offset,
                                           const access::VisibleDirectories& directories,
                                           const std::string& library_id,
                                           std::chrono::system_clock::time_point now);

// The test of a file row's watch_directory_id, as " AND ..." text with the ids written in:
// in `directories` when given, and none of `own_databases`; empty when neither restricts it.
std::string directory_test(const access::VisibleDirectories& directories,
                           const std::unordered_set<std::int64_t>& own_databases);

// query_shared_db_images in its two halves, for the merged list: the count and the rows of
// the page in query order (`read`: rows stepped, an unreadable one included), and the items
// of such rows. `own_databases` leaves out the files of directories that have a database of
// their own, whose images are listed from it.
struct SharedRows {
  std::vector<ImageListRow> rows;
  std::int64_t total = 0;
  std::int64_t read = 0;
};
AppResult<SharedRows> query_shared_db_rows(db::Connection& main_db, const ImageListQuery& query,
                                           std::int64_t limit, std::int64_t offset,
                                           const access::VisibleDirectories& directories,
                                           const std::unordered_set<std::int64_t>& own_databases,
                                           std::chrono::system_clock::time_point now);
AppResult<std::vector<nlohmann::json>> build_shared_db_items(
    db::Connection& main_db, const std::vector<ImageListRow>& rows,
    const access::VisibleDirectories& directories,
    const std::unordered_set<std::int64_t>& own_databases, const std::string& library_id);

}  // namespace varnica::services::listing
