// The image query over a library's main database, for directories that keep their images
// there: the count and the sort keys of a page's prefix in SQL (kept while the database sees
// no write, as a directory database's are), then the page's file rows, tags and directory
// names with one batch lookup each. Runs on the caller's thread, on the one connection it is
// given.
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

// The test of a file row's watch_directory_id, as " AND ..." text with the ids written in:
// in `directories` when given, and none of `own_databases`; empty when neither restricts it.
std::string directory_test(const access::VisibleDirectories& directories,
                           const std::unordered_set<std::int64_t>& own_databases);

// query_keys over the images of the directories in `directories` (nullopt: every
// directory) that keep them in this main database: an image counts only when one of its live,
// not discarded file rows lies in such a directory and in none of `own_databases` (those
// directories' images are listed from their own databases). The keys of the first `limit`
// rows of `query` in its order.
AppResult<std::shared_ptr<const DirectoryKeys>> query_shared_db_keys(
    db::Connection& main_db, const ImageListQuery& query, std::int64_t limit,
    const access::VisibleDirectories& directories,
    const std::unordered_set<std::int64_t>& own_databases,
    std::chrono::system_clock::time_point now);

// The items of main-database rows, in row order: `file_path`, `file_status` and
// `directory_name` come from a live, not discarded file row in a listed directory, so
// nothing of a hidden directory shows. Items carry `library_id` and URLs that name the image
// by it and by the directory of that file row. Failures are Internal "Database error: ...".
AppResult<std::vector<nlohmann::json>> build_shared_db_items(
    db::Connection& main_db, const std::vector<ImageListRow>& rows,
    const access::VisibleDirectories& directories,
    const std::unordered_set<std::int64_t>& own_databases, const std::string& library_id);

}  // namespace varnica::services::listing
