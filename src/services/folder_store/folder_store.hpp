// One watched folder's pictures, in whichever database keeps them: the folder's own
// database, or the library's main database, where the folder's view of a picture is the
// picture's row plus that folder's own file rows. Every service that reads or writes a
// folder's pictures goes through a FolderStore; the statements whose form depends on the
// storage live in this module. A store holds pooled connections: keep it inside one
// blocking-pool job, and take the main database through main(), never a second connection of
// the main pool while a transaction of this store is open.
#pragma once
#include "core/app_error.hpp"
#include "db/folder_storage.hpp"
#include "db/library.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::folder_store {

inline constexpr std::string_view kDirectoryNotFound = "Directory not found";

// Which file rows of a picture a path list holds.
enum class FilePaths {
  All,              // every file row, by id
  Existing,         // file_exists = 1, by id
  ExistingAndKept,  // file_exists = 1 and not discarded, by id
};

struct FolderCounts {
  std::int64_t images = 0, tagged = 0, favorited = 0;
  std::int64_t age_detected = 0;  // pictures an age detection has stored a result for
};

// One file row of the folder.
struct FileRow {
  std::int64_t id = 0;
  std::int64_t image_id = 0;
  std::string path;
  bool discarded = false;  // curation_discarded_at is set
};

// What removing one file row left behind.
struct RemovedFile {
  std::int64_t image_id = 0;
  bool image_removed = false;  // the picture had no other file row and went with it
  std::string file_hash;       // the picture's, for its thumbnail
};

class FolderStore {
 public:
  // The store of folder `directory_id` of `library`: NotFound "Directory not found" when the
  // library watches no such folder; the opening failure otherwise. Only a folder recorded
  // as keeping its own database opens that file, and only when it exists: a store never
  // creates a database.
  static AppResult<FolderStore> open(db::Library& library, std::int64_t directory_id);
  // As open, for a caller that has read the folder's storage already. A folder read as
  // keeping its own database whose record has since moved it to the main database (its
  // database deleted) opens there; one the library does not watch opens as given.
  static AppResult<FolderStore> open_as(db::Library& library, std::int64_t directory_id,
                                        db::FolderStorage storage);

  FolderStore(FolderStore&&) noexcept = default;
  FolderStore& operator=(FolderStore&&) noexcept = default;

  db::Library& library() const { return *library_; }
  std::int64_t directory_id() const { return directory_id_; }
  db::FolderStorage storage() const { return storage_; }
  bool in_main() const { return storage_ == db::FolderStorage::MainDatabase; }

  // The connection holding the folder's pictures.
  db::Connection& conn() { return pictures_.get(); }
  // The library's main database: conn() itself for a folder kept there, else a connection
  // of the main pool taken on first use and kept with the store.
  AppResult<db::Connection*> main();

  // The condition that limits a statement to this folder's rows, to be appended after a
  // WHERE clause: " AND <alias>watch_directory_id = <id>" on image_files in the main
  // database, "" in the folder's own. `alias` is given with its dot ("f.") or empty.
  std::string files_scope(std::string_view alias = {}) const;
  // The same for images: " AND <alias>id IN (SELECT image_id FROM image_files WHERE
  // watch_directory_id = <id>)", or "".
  std::string images_scope(std::string_view alias = {}) const;
  // In the main database: " AND" the picture <alias>id has no file row of another folder (a
  // row of no folder counts as another's), so its row is this folder's alone; "" in the
  // folder's own database.
  std::string unshared_scope(std::string_view alias = {}) const;

  // --- pictures of the folder
  // Whether the picture belongs to the folder (in the main database: has a file row here).
  Result<bool> holds_image(std::int64_t image_id);
  // The folder's picture with this content.
  Result<std::optional<std::int64_t>> image_by_hash(std::string_view file_hash);
  // The store's picture with this content: in the main database, also one that only other
  // folders hold (adding a file row here makes it this folder's too).
  Result<std::optional<std::int64_t>> store_image_by_hash(std::string_view file_hash);
  // The picture's file_hash; a missing picture (or one of another folder) is no_rows_error().
  Result<std::string> file_hash(std::int64_t image_id);
  // Every picture of the folder, by id.
  Result<std::vector<std::int64_t>> image_ids();
  Result<FolderCounts> counts();
  // Writes counts() into the folder's record (image_count, tagged_count, favorited_count,
  // age_detected_count).
  Result<void> refresh_counts();
  // Writes the number of the folder's pictures with an age result into its record alone.
  Result<void> refresh_age_detected_count();

  // --- file rows of the folder
  // The picture's file rows of this folder, of that kind.
  Result<std::vector<std::string>> file_paths(std::int64_t image_id, FilePaths which);
  // The number of the picture's file rows in this folder.
  Result<std::int64_t> file_refs(std::int64_t image_id);
  // Adds an available file row of the picture in this folder; `or_ignore` passes over a
  // path that is recorded already. Gives whether a row was added.
  Result<bool> insert_file(std::int64_t image_id, const std::string& path,
                           std::string_view extension, bool or_ignore = false);
  // Removes the folder's file row of `path`, and the picture with it when that was its last
  // file row in the store (its tags go by cascade). Nothing when the path is not recorded.
  Result<std::optional<RemovedFile>> remove_file(const std::string& path);
  // Removes every file row of the picture in this folder, and the picture when no other
  // folder holds a file row of it. Gives whether the picture's row went.
  Result<bool> remove_image(std::int64_t image_id);

 private:
  FolderStore(db::Library& library, std::int64_t directory_id, db::FolderStorage storage,
              db::PooledConnection pictures)
      : library_(&library),
        directory_id_(directory_id),
        storage_(storage),
        pictures_(std::move(pictures)) {}

  // Reads the folder's storage and opens its store under the database's hold; `expected`
  // (own database) stands in for a folder the library does not watch, else NotFound.
  static AppResult<FolderStore> open_recorded(db::Library& library, std::int64_t directory_id,
                                              std::optional<db::FolderStorage> expected);
  // The number of the folder's pictures whose age_detection_data is set.
  Result<std::int64_t> age_detected_count();
  // main(), its failure as a plain error for the count writes.
  Result<db::Connection*> main_for_counts();
  // Deletes the picture's row when no file row of it is left in the store.
  Result<bool> remove_if_orphan(std::int64_t image_id);
  // Runs `write` as one step (a savepoint, inside any open transaction), so no reader sees a
  // picture left without its file row; undone whole when it fails.
  Result<bool> in_savepoint(const std::function<Result<bool>()>& write);

  db::Library* library_;
  std::int64_t directory_id_;
  db::FolderStorage storage_;
  db::PooledConnection pictures_;
  std::optional<db::PooledConnection> main_;  // own database only, taken by main()
};

// A write transaction (BEGIN IMMEDIATE) on a store's connection, rolled back on every exit
// before a successful commit().
class WriteTransaction {
 public:
  explicit WriteTransaction(db::Connection& conn) : conn_(conn) {}
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();
  Result<void> begin();
  Result<void> commit();
  void roll_back();

 private:
  db::Connection& conn_;
  bool open_ = false;
};

// Runs `write` inside a WriteTransaction on `conn`, rolled back when it fails (or the commit
// does), so another writer sees all of it or nothing. Gives what `write` gave.
template <class F>
auto in_write_transaction(db::Connection& conn, F&& write) -> decltype(write()) {
  WriteTransaction tx(conn);
  if (auto begun = tx.begin(); !begun) return begun.error();
  auto result = write();
  if (result) {
    if (auto committed = tx.commit(); !committed) return committed.error();
  }
  return result;
}

// Writes `counts` into the record of folder `directory_id` in the library's main database
// `main`, and with `scanned_at` (RFC 3339) the time of its last scan.
Result<void> store_folder_counts(db::Connection& main, std::int64_t directory_id,
                                 const FolderCounts& counts,
                                 const std::optional<std::string>& scanned_at = std::nullopt);

// FolderStore::open, with `missing` in place of its NotFound for a folder the library does
// not watch; its other failures as they are.
AppResult<FolderStore> open_folder(db::Library& library, std::int64_t directory_id,
                                   AppError missing);

// The picture's file paths of that kind on `conn`, limited by `scope` (a condition of the
// files_scope() form), by id.
Result<std::vector<std::string>> read_file_paths(db::Connection& conn, std::int64_t image_id,
                                                 FilePaths which, std::string_view scope);

// A folder of a library as a sweep over all of them reads it.
struct FolderEntry {
  std::int64_t id = 0;
  std::string path;
  db::FolderStorage storage = db::FolderStorage::OwnDatabase;
};
// Every watched folder of the library with its storage, by id.
AppResult<std::vector<FolderEntry>> list_folders(db::Library& library);

// After file rows of picture `image_id` went from the store on `conn`: when other file rows
// still hold the picture but its name is none of theirs, it takes the name (and extension)
// of the first of them, so it is never listed under a file it no longer has.
Result<void> name_after_remaining_file(db::Connection& conn, std::int64_t image_id);

// Whether any picture of the library (in the main database or in any folder's own
// database) still has this content; ask after the caller's own rows are gone. A database
// that cannot be asked counts as using it, so a thumbnail is never lost to a read failure.
bool content_in_use(db::Library& library, std::string_view file_hash);

// Deletes the library's thumbnail of `file_hash` when content_in_use says no picture needs
// it any more. Gives true when a file was deleted.
bool delete_thumbnail_if_unused(db::Library& library, std::string_view file_hash);

}  // namespace varnica::services::folder_store
