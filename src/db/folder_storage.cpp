/*
 * Maps each watched folder to the database that holds its pictures through the storage column of
 * watch_directories, where NULL means not decided yet. Reading and the one-time recording pass
 * share one placement rule, which looks for the folder's own database file before it asks the main
 * database. Only the recording pass makes database files; a read of an undecided folder computes
 * the answer and leaves the row as it is.
 */
#include "db/folder_storage.hpp"

#include "db/directory_db.hpp"

#include <vector>

namespace varnica::db {
namespace {

constexpr std::string_view kOwn = "own";
constexpr std::string_view kMain = "main";

// The storage of a folder that has no record yet, from the disk and the main database.
Result<FolderStorage> placed_from_disk(Connection& main, const std::filesystem::path& dir,
                                       std::int64_t id) {
  if (directory_db_exists(dir, id)) return FolderStorage::OwnDatabase;
  const auto files = VARNICA_TRY(
      main.query_value<std::int64_t>("SELECT EXISTS (SELECT 1 FROM image_files)"));
  return files.value_or(0) != 0 ? FolderStorage::MainDatabase : FolderStorage::OwnDatabase;
}

}  // namespace

std::string_view folder_storage_text(FolderStorage storage) {
  return storage == FolderStorage::MainDatabase ? kMain : kOwn;
}

Result<std::optional<FolderStorage>> read_folder_storage(
    Connection& main, const std::filesystem::path& directories_dir, std::int64_t directory_id) {
  auto st = VARNICA_TRY(
      main.prepare_cached("SELECT storage FROM watch_directories WHERE id = ?1"));
  st.bind(1, directory_id);
  if (!VARNICA_TRY(st.step())) return std::optional<FolderStorage>();
  if (st.is_null(0)) {
    st.reset();
    return std::optional(VARNICA_TRY(placed_from_disk(main, directories_dir, directory_id)));
  }
  // Text other than "main" reads as the folder's own database.
  return std::optional(st.get_text(0) == kMain ? FolderStorage::MainDatabase
                                               : FolderStorage::OwnDatabase);
}

Result<void> write_folder_storage(Connection& main, std::int64_t directory_id,
                                  FolderStorage storage) {
  VARNICA_TRY(main.execute("UPDATE watch_directories SET storage = ?1 WHERE id = ?2",
                           folder_storage_text(storage), directory_id));
  return ok();
}

Result<void> record_folder_storages(Connection& main,
                                    const std::filesystem::path& directories_dir) {
  std::vector<std::int64_t> unrecorded;
  {
    // The ids are gathered first because the loop below updates the very column this query filters
    // on; the statement is finished by then.
    auto st = VARNICA_TRY(main.prepare("SELECT id FROM watch_directories WHERE storage IS NULL"));
    while (VARNICA_TRY(st.step())) unrecorded.push_back(st.get_int64(0));
  }
  for (std::int64_t id : unrecorded) {
    const FolderStorage storage = VARNICA_TRY(placed_from_disk(main, directories_dir, id));
    // A folder from before there were folder databases is given its own now, as a folder
    // added today is: no later open creates one.
    if (storage == FolderStorage::OwnDatabase && !directory_db_exists(directories_dir, id))
      VARNICA_TRY_VOID(create_database_file(directory_db_path(directories_dir, id)));
    // Recorded last: if making the file fails, storage stays NULL and the next run places the
    // folder again.
    VARNICA_TRY_VOID(write_folder_storage(main, id, storage));
  }
  return ok();
}

}  // namespace varnica::db
