// How the routes of one picture read and write its rows in either store. A picture is named
// by a folder (its row and that folder's own file rows, through the folder's FolderStore) or,
// for a picture of the main database named by its id alone, by the main database with the
// picture's file rows the caller may see. The statements of the detail, deletion, move,
// curation, adjustment write-back, marks and the served routes are here. Blocking functions;
// a PictureStore holds pooled connections: keep it inside one blocking-pool job, and open no
// second connection of the main pool while one of its transactions is open.
#pragma once
#include "services/access/zones.hpp"
#include "services/folder_store/folder_store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::folder_store {

// The rows an act on one addressed picture may read or change.
class PictureStore {
 public:
  // A folder's pictures.
  explicit PictureStore(FolderStore folder);
  // The library's main database as a picture named by its id alone shows to a caller
  // restricted to `visible`: the picture when one of its file rows lies in a visible folder,
  // with its file rows that lie in no folder or in a visible one. Unrestricted (nullopt):
  // every picture and every file row.
  static AppResult<PictureStore> main_database(db::Library& library,
                                               access::VisibleDirectories visible);

  PictureStore(PictureStore&&) noexcept = default;
  PictureStore& operator=(PictureStore&&) noexcept = default;

  db::Library& library() const { return *library_; }
  db::Connection& conn();
  // The folder's store; null for the main database's pictures named by id alone.
  FolderStore* folder() { return folder_ ? &*folder_ : nullptr; }
  std::optional<std::int64_t> directory_id() const;
  // Whether the rows are the main database's.
  bool in_main() const;

  // Conditions to append after a WHERE clause that limit image_files, or images, to the
  // rows of this store (the alias given with its dot, or empty).
  std::string files_scope(std::string_view alias = {}) const;
  std::string images_scope(std::string_view alias = {}) const;

 private:
  PictureStore(db::Library& library, db::PooledConnection main, access::VisibleDirectories visible);

  db::Library* library_;
  std::optional<FolderStore> folder_;
  std::optional<db::PooledConnection> main_;  // main_database only
  access::VisibleDirectories visible_;
};

// --- reading one picture

// A statement over the picture's row with `columns` (a list of our own, never input),
// stepped onto that row; nullopt when the store does not hold the picture.
Result<std::optional<db::Statement>> read_picture(PictureStore& store, std::string_view columns,
                                                  std::int64_t image_id);
Result<bool> holds_picture(PictureStore& store, std::int64_t image_id);
// The picture's file_hash, or its `filename`; nullopt when the store does not hold it, a
// database error when the value is not text.
Result<std::optional<std::string>> picture_hash(PictureStore& store, std::int64_t image_id);
Result<std::optional<std::string>> picture_filename(PictureStore& store, std::int64_t image_id);

// The `original_path` of the picture's file rows of that kind in the store, by id; the first
// unreadable row ends it with an error.
Result<std::vector<std::string>> picture_paths(PictureStore& store, std::int64_t image_id,
                                               FilePaths which);

enum class Curation { Any, Kept, Discarded };
// One file row: its id, its path and, while it is discarded, the path it had before. A
// value that is not text reads as nothing.
struct CurationFile {
  std::int64_t id = 0;
  std::optional<std::string> path;
  std::optional<std::string> former_path;
};
// The picture's file rows of that curation state in the store, by id.
Result<std::vector<CurationFile>> picture_files(PictureStore& store, std::int64_t image_id,
                                           Curation which);

// A file row as the detail shows it.
struct FileState {
  std::string path;
  bool exists = false;
  std::string status;
};
// The picture's file rows in the store, by id. Rows holding values of other types are left
// out; a failing step ends the list without an error.
Result<std::vector<FileState>> picture_file_states(PictureStore& store, std::int64_t image_id);

// --- changing one picture

// Removes the picture's file rows in the store and then, when the database holds no other
// file row of it, the picture with its tags, all in one transaction. Gives whether the
// picture's row went.
Result<bool> remove_picture(PictureStore& store, std::int64_t image_id);

// Points file row `row_id` at `path`; in the main database it also becomes a file row of
// `folder` when one is given (a folder's own database names no folder).
Result<void> repath_file(PictureStore& store, std::int64_t row_id, const std::string& path,
                         std::optional<std::int64_t> folder = std::nullopt);

// Curation marks on file row `row_id`: discarded to `at` from `from`, or restored to `at`.
Result<void> mark_discarded(PictureStore& store, std::int64_t row_id, const std::string& at,
                            const std::string& from);
Result<void> mark_restored(PictureStore& store, std::int64_t row_id, const std::string& at);

// --- the pictures of one folder

// Whether file rows outside the folder share the folder's picture row: in the main database
// one row serves every folder that holds the content. Never in a folder's own database.
Result<bool> shared_beyond_folder(FolderStore& store, std::int64_t image_id);

// Where another picture than `image_id` already has `file_hash`: this folder, or (in the main
// database, where each content has one row for the library) another folder only.
enum class DuplicateAt { Nowhere, Folder, OtherFolder };
Result<DuplicateAt> duplicate_of(FolderStore& store, std::string_view file_hash,
                                 std::int64_t image_id);

// The picture's row after its file was rewritten with new content.
struct RewrittenPicture {
  std::string filename;
  std::string file_hash;
  std::optional<std::string> perceptual_hash;
  std::int64_t width = 0, height = 0, file_size = 0;
  std::optional<std::string> file_modified_at;
};
// Writes it where the row still has `expected_hash`; gives the number of rows changed.
Result<int> record_rewritten_picture(FolderStore& store, std::int64_t image_id,
                                     std::string_view expected_hash,
                                     const RewrittenPicture& picture);

// Moves `favorited_count` by `delta` (never below 0) in the record of every folder that holds
// the picture: the folder itself, or in the main database each folder with a file row of it.
Result<void> move_favorite_counts(FolderStore& store, std::int64_t image_id, std::int64_t delta);

// Recounts `age_detected_count` in the record of every folder that holds the picture, as
// move_favorite_counts names them.
Result<void> recount_age_detected(FolderStore& store, std::int64_t image_id);

// Lowers the folder's `image_count` by one, never below 0.
Result<void> lower_image_count(FolderStore& store);

// --- main database

// The watched folder `directory_id` of the library with its path and storage; nullopt when
// the library watches none with that id or its path is not text.
Result<std::optional<FolderEntry>> read_folder(db::Library& library, db::Connection& main,
                                               std::int64_t directory_id);

// Whether the main database holds a file row of the picture in that folder.
Result<bool> folder_has_file_of(db::Connection& main, std::int64_t directory_id,
                                std::int64_t image_id);

// The folder of the picture's first file row (by id) that lies in a folder of `visible`.
Result<std::optional<std::int64_t>> first_visible_folder(db::Connection& main,
                                                         std::int64_t image_id,
                                                         const access::VisibleDirectories& visible);

// The paths of the picture's file rows in no folder or in a folder of `visible`, by id.
Result<std::vector<std::string>> visible_file_paths(db::Connection& main, std::int64_t image_id,
                                                    const access::VisibleDirectories& visible);

}  // namespace varnica::services::folder_store
