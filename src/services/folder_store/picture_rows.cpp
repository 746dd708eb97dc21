/*
 * Reads and changes the SQLite rows of one picture, either through a folder's store or directly in
 * the main database for a picture named by id. The PictureStore picks the connection and supplies
 * the scope conditions, which are ready-made " AND ..." text appended to a statement that already
 * has a WHERE clause. Reads go through read_picture or the file-row queries with that scope, while
 * the row updates by file row id rely on an id obtained beforehand. The folder functions further
 * down work on a FolderStore, and the counters they adjust live in watch_directories of the main
 * database. The last functions take a main-database connection the caller already holds.
 */
#include "services/folder_store/picture_rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>

namespace varnica::services::folder_store {
namespace {

// The visible folders as an SQL list of our own ids, in ascending order.
std::string id_list(const std::unordered_set<std::int64_t>& ids) {
  // A set has no fixed order, so sorting makes equal sets give the same SQL text. An empty set
  // gives an empty list, and SQLite accepts IN () as matching no row.
  std::vector<std::int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  return fmt::format("{}", fmt::join(sorted, ","));
}

std::string visible_files(const access::VisibleDirectories& visible, std::string_view alias) {
  // No set at all means no restriction, which differs from an empty set: that one still leaves the
  // rows with a NULL folder.
  if (!visible) return {};
  // The parentheses keep the OR inside the condition; without them a NULL folder would match
  // regardless of the picture asked for. With alias "f." and folders {7, 3} the text is " AND
  // (f.watch_directory_id IS NULL OR f.watch_directory_id IN (3,7))".
  return fmt::format(" AND ({0}watch_directory_id IS NULL OR {0}watch_directory_id IN ({1}))",
                     alias, id_list(*visible));
}

Result<std::optional<std::string>> picture_text(PictureStore& store, std::string_view column,
                                                std::int64_t image_id) {
  auto row = VARNICA_TRY(read_picture(store, column, image_id));
  if (!row) return std::optional<std::string>();
  // A NULL column also ends here as an error, so a caller can tell an unusable value from a
  // picture that is not in the store.
  if (row->column_type(0) != SQLITE_TEXT) {
    return Error::database(fmt::format("{} of image {} is not text", column, image_id));
  }
  return std::optional(row->get_text(0));
}

}  // namespace

// library_ is declared before folder_ and so is initialised first, while `folder` still holds its
// value. Swapping the two members would read the library from a moved-from store.
PictureStore::PictureStore(FolderStore folder)
    : library_(&folder.library()), folder_(std::move(folder)) {}

// Leaves folder_ empty. Each constructor fills just one of folder_ and main_, and the accessors
// decide by folder_ which of the two to use.
PictureStore::PictureStore(db::Library& library, db::PooledConnection main,
                           access::VisibleDirectories visible)
    : library_(&library), main_(std::move(main)), visible_(std::move(visible)) {}

AppResult<PictureStore> PictureStore::main_database(db::Library& library,
                                                    access::VisibleDirectories visible) {
  return PictureStore(library, VARNICA_TRY(library.pool->get()), std::move(visible));
}

db::Connection& PictureStore::conn() {
  // main_ is dereferenced without a test because an empty folder_ implies the store was built by
  // main_database.
  return folder_ ? folder_->conn() : main_->get();
}

bool PictureStore::in_main() const {
  // A folder's store can also keep its rows in the main database, so having a folder does not
  // settle the answer.
  return !folder_ || folder_->in_main();
}

std::optional<std::int64_t> PictureStore::directory_id() const {
  if (!folder_) return std::nullopt;
  return folder_->directory_id();
}

std::string PictureStore::files_scope(std::string_view alias) const {
  return folder_ ? folder_->files_scope(alias) : visible_files(visible_, alias);
}

// Stricter than files_scope: a file row in no folder does not make a picture visible by itself.
// With visible {3}, a picture with rows in folder 3 and in no folder is found and shows both rows;
// one with only the folderless row is not found.
std::string PictureStore::images_scope(std::string_view alias) const {
  if (folder_) return folder_->images_scope(alias);
  if (!visible_) return {};
  return fmt::format(
      " AND {}id IN (SELECT image_id FROM image_files WHERE watch_directory_id IN ({}))", alias,
      id_list(*visible_));
}

Result<std::optional<db::Statement>> read_picture(PictureStore& store, std::string_view columns,
                                                  std::int64_t image_id) {
  // Only ?1 is bound here, so the scope has to carry its own values in its text. `columns` becomes
  // part of the SQL as well and must be a fixed list from our own code.
  auto st = VARNICA_TRY(store.conn().prepare(
      fmt::format("SELECT {} FROM images WHERE id = ?1{}", columns, store.images_scope())));
  st.bind(1, image_id);
  if (!VARNICA_TRY(st.step())) return std::optional<db::Statement>();
  // The statement is handed over already standing on the row, so the caller reads the columns at
  // once; another step would move past it.
  return std::optional(std::move(st));
}

Result<bool> holds_picture(PictureStore& store, std::int64_t image_id) {
  // Selects the constant 1 because only the existence of a row within the scope matters.
  return VARNICA_TRY(read_picture(store, "1", image_id)).has_value();
}

Result<std::optional<std::string>> picture_hash(PictureStore& store, std::int64_t image_id) {
  return picture_text(store, "file_hash", image_id);
}

Result<std::optional<std::string>> picture_filename(PictureStore& store, std::int64_t image_id) {
  return picture_text(store, "filename", image_id);
}

Result<std::vector<std::string>> picture_paths(PictureStore& store, std::int64_t image_id,
                                               FilePaths which) {
  return read_file_paths(store.conn(), image_id, which, store.files_scope());
}

Result<std::vector<CurationFile>> picture_files(PictureStore& store, std::int64_t image_id,
                                           Curation which) {
  std::string sql =
      "SELECT id, original_path, curation_original_path FROM image_files WHERE image_id = ?1";
  // Curation::Any adds neither condition. curation_discarded_at alone decides the state; the
  // former path is not consulted.
  if (which == Curation::Kept) sql += " AND curation_discarded_at IS NULL";
  if (which == Curation::Discarded) sql += " AND curation_discarded_at IS NOT NULL";
  auto st = VARNICA_TRY(store.conn().prepare(sql + store.files_scope() + " ORDER BY id"));
  st.bind(1, image_id);
  // Reads from whichever row `st` stands on at the time of the call, so it is only meaningful
  // after a successful step.
  const auto text = [&](int col) {
    return st.column_type(col) == SQLITE_TEXT ? std::optional(st.get_text(col)) : std::nullopt;
  };
  std::vector<CurationFile> rows;
  while (VARNICA_TRY(st.step())) rows.push_back({st.get_int64(0), text(1), text(2)});
  return rows;
}

Result<std::vector<FileState>> picture_file_states(PictureStore& store, std::int64_t image_id) {
  auto st = VARNICA_TRY(store.conn().prepare(
      "SELECT original_path, file_exists, file_status FROM image_files WHERE image_id = ?1" +
      store.files_scope() + " ORDER BY id"));
  st.bind(1, image_id);
  std::vector<FileState> files;
  while (true) {
    auto row = st.step();
    // A failed step and the end of the rows leave the loop the same way, so the rows read so far
    // are still returned. A failing prepare above is passed on as an error.
    if (!row || !*row) break;
    if (st.column_type(0) != SQLITE_TEXT || st.column_type(1) != SQLITE_INTEGER ||
        st.column_type(2) != SQLITE_TEXT) {
      continue;
    }
    files.push_back({st.get_text(0), st.get_int64(1) != 0, st.get_text(2)});
  }
  return files;
}

// The order matters: the file rows in scope go first, so that the later conditions see what is
// left. For a picture with file rows in folders 3 and 7 and a store limited to 3, the row in 3
// goes, the one in 7 remains, both later deletes match nothing, and the result is false.
Result<bool> remove_picture(PictureStore& store, std::int64_t image_id) {
  db::Connection& conn = store.conn();
  return in_write_transaction(conn, [&]() -> Result<bool> {
    VARNICA_TRY(conn.execute("DELETE FROM image_files WHERE image_id = ?1" + store.files_scope(),
                             image_id));
    // Left without the store's scope on purpose of the check: a file row the caller cannot see
    // must still keep the picture and its tags. It reuses ?1, so each statement needs the image id
    // bound once.
    constexpr std::string_view kNoFileLeft =
        " AND NOT EXISTS (SELECT 1 FROM image_files WHERE image_id = ?1)";
    VARNICA_TRY(conn.execute(
        fmt::format("DELETE FROM image_tags WHERE image_id = ?1{}", kNoFileLeft), image_id));
    const int removed = VARNICA_TRY(
        conn.execute(fmt::format("DELETE FROM images WHERE id = ?1{}", kNoFileLeft), image_id));
    // The picture stayed, and the file it was named after may be among the rows just deleted.
    // Running this inside the transaction keeps the deletion and the follow-up together.
    if (removed == 0) VARNICA_TRY_VOID(name_after_remaining_file(conn, image_id));
    return removed > 0;
  });
}

// The row is chosen by id alone, without files_scope, so `row_id` should come from a read through
// the same store, such as picture_files. An id that matches no row changes nothing and still gives
// ok.
Result<void> repath_file(PictureStore& store, std::int64_t row_id, const std::string& path,
                         std::optional<std::int64_t> folder) {
  // In a folder's own database a given `folder` is ignored and only the path is written.
  if (folder && store.in_main()) {
    VARNICA_TRY(store.conn().execute(
        "UPDATE image_files SET original_path = ?1, watch_directory_id = ?2 WHERE id = ?3", path,
        *folder, row_id));
  } else {
    VARNICA_TRY(store.conn().execute("UPDATE image_files SET original_path = ?1 WHERE id = ?2",
                                     path, row_id));
  }
  return ok();
}

Result<void> mark_discarded(PictureStore& store, std::int64_t row_id, const std::string& at,
                            const std::string& from) {
  // Path, former path and mark change in one statement, so no reader sees a discarded row without
  // its former path. Marking a row again replaces the former path with the new `from`.
  // datetime('now') is in UTC.
  VARNICA_TRY(store.conn().execute(
      "UPDATE image_files SET original_path = ?1, curation_original_path = ?2, "
      "curation_discarded_at = datetime('now') WHERE id = ?3",
      at, from, row_id));
  return ok();
}

Result<void> mark_restored(PictureStore& store, std::int64_t row_id, const std::string& at) {
  // Clearing the mark puts the row back among the Kept ones, and the former path is cleared with
  // it because it only has meaning while the row is discarded.
  VARNICA_TRY(store.conn().execute(
      "UPDATE image_files SET original_path = ?1, curation_original_path = NULL, "
      "curation_discarded_at = NULL WHERE id = ?2",
      at, row_id));
  return ok();
}

Result<bool> shared_beyond_folder(FolderStore& store, std::int64_t image_id) {
  if (!store.in_main()) return false;
  // The IS NULL test is needed because NULL != ?2 yields NULL in SQL, which would leave out file
  // rows that lie in no folder. One match is enough, hence LIMIT 1.
  const auto found = VARNICA_TRY(store.conn().query_value<std::int64_t>(
      "SELECT 1 FROM image_files WHERE image_id = ?1 AND "
      "(watch_directory_id IS NULL OR watch_directory_id != ?2) LIMIT 1",
      image_id, store.directory_id()));
  return found.has_value();
}

Result<DuplicateAt> duplicate_of(FolderStore& store, std::string_view file_hash,
                                 std::int64_t image_id) {
  // Finding the picture itself under the hash is no duplicate, so its own id is filtered out here.
  const auto other = [&](const std::optional<std::int64_t>& id) { return id && *id != image_id; };
  // The folder is asked first, so OtherFolder is given only when the folder's own lookup found no
  // other picture.
  if (other(VARNICA_TRY(store.image_by_hash(file_hash)))) return DuplicateAt::Folder;
  if (store.in_main() && other(VARNICA_TRY(store.store_image_by_hash(file_hash)))) {
    return DuplicateAt::OtherFolder;
  }
  return DuplicateAt::Nowhere;
}

Result<int> record_rewritten_picture(FolderStore& store, std::int64_t image_id,
                                     std::string_view expected_hash, const RewrittenPicture& p) {
  // The old hash in the WHERE clause guards against a concurrent change: if the row has taken
  // another hash since the caller read it, nothing is written and the result is 0. The caller has
  // to look at that number, as 0 is not an error.
  return store.conn().execute(
      "UPDATE images SET filename = ?1, file_hash = ?2, perceptual_hash = ?3, width = ?4, "
      "height = ?5, file_size = ?6, file_modified_at = ?7, updated_at = datetime('now') "
      "WHERE id = ?8 AND file_hash = ?9" +
          store.images_scope(),
      p.filename, p.file_hash, p.perceptual_hash, p.width, p.height, p.file_size,
      p.file_modified_at, image_id, expected_hash);
}

// The counters are kept in the main database even for a folder with its own, so the update goes
// through store.main(). In the main-database case the folders are found through the picture's file
// rows, so call this while those rows still exist.
Result<void> move_favorite_counts(FolderStore& store, std::int64_t image_id, std::int64_t delta) {
  db::Connection* main = nullptr;
  if (auto m = store.main(); m) {
    main = *m;
  } else {
    return Error::other(m.error().message());
  }
  // MAX with two arguments is SQLite's scalar function, not the aggregate. A count of 0 moved by
  // -1 gives MAX(0, -1) = 0.
  constexpr std::string_view kMove =
      "UPDATE watch_directories SET favorited_count = MAX(0, favorited_count + ?1) WHERE ";
  if (store.in_main()) {
    // IN moves each folder once, even when it has several file rows of the picture; a join could
    // repeat it.
    VARNICA_TRY(main->execute(
        fmt::format("{}id IN (SELECT watch_directory_id FROM image_files WHERE image_id = ?2)",
                    kMove),
        delta, image_id));
  } else {
    VARNICA_TRY(main->execute(fmt::format("{}id = ?2", kMove), delta, store.directory_id()));
  }
  return ok();
}

Result<void> recount_age_detected(FolderStore& store, std::int64_t image_id) {
  // A folder with its own database leaves the recount to its store.
  if (!store.in_main()) return store.refresh_age_detected_count();
  // Counts afresh instead of adding a delta, so repeating it does no harm. The inner query is tied
  // to the folder being updated, and a picture with two files there counts once because images,
  // not file rows, are counted.
  VARNICA_TRY(store.conn().execute(
      "UPDATE watch_directories SET age_detected_count = (SELECT COUNT(*) FROM images i WHERE "
      "i.age_detection_data IS NOT NULL AND i.id IN (SELECT f.image_id FROM image_files f "
      "WHERE f.watch_directory_id = watch_directories.id)) "
      "WHERE id IN (SELECT watch_directory_id FROM image_files WHERE image_id = ?1)",
      image_id));
  return ok();
}

Result<void> lower_image_count(FolderStore& store) {
  auto main = store.main();
  if (!main) return Error::other(main.error().message());
  // Touches only this store's folder, wherever its pictures are kept; other folders holding the
  // same picture keep their count.
  VARNICA_TRY((*main)->execute(
      "UPDATE watch_directories SET image_count = MAX(0, image_count - 1) WHERE id = ?1",
      store.directory_id()));
  return ok();
}

Result<std::optional<FolderEntry>> read_folder(db::Library& library, db::Connection& main,
                                               std::int64_t directory_id) {
  // The storage is looked up first; without one there is no entry to build, and the path is not
  // read.
  const auto storage = VARNICA_TRY(
      db::read_folder_storage(main, library.directory_dbs.directories_dir(), directory_id));
  if (!storage) return std::optional<FolderEntry>();
  auto st = VARNICA_TRY(main.prepare("SELECT path FROM watch_directories WHERE id = ?1"));
  st.bind(1, directory_id);
  if (!VARNICA_TRY(st.step()) || st.column_type(0) != SQLITE_TEXT) {
    return std::optional<FolderEntry>();
  }
  return std::optional(FolderEntry{directory_id, st.get_text(0), *storage});
}

Result<bool> folder_has_file_of(db::Connection& main, std::int64_t directory_id,
                                std::int64_t image_id) {
  const auto found = VARNICA_TRY(main.query_value<std::int64_t>(
      "SELECT 1 FROM image_files WHERE image_id = ?1 AND watch_directory_id = ?2 LIMIT 1", image_id,
      directory_id));
  return found.has_value();
}

// The visibility test is made here rather than in SQL, walking the rows in id order. With file
// rows in folders 9 and then 3, visible {3} gives 3, while an unrestricted caller gets 9.
Result<std::optional<std::int64_t>> first_visible_folder(
    db::Connection& main, std::int64_t image_id, const access::VisibleDirectories& visible) {
  auto st =
      VARNICA_TRY(main.prepare("SELECT watch_directory_id FROM image_files WHERE image_id = ?1 AND "
                               "watch_directory_id IS NOT NULL ORDER BY id"));
  st.bind(1, image_id);
  while (VARNICA_TRY(st.step())) {
    const std::int64_t folder = st.get_int64(0);
    if (!visible || visible->contains(folder)) return std::optional(folder);
  }
  return std::optional<std::int64_t>();
}

Result<std::vector<std::string>> visible_file_paths(db::Connection& main, std::int64_t image_id,
                                                    const access::VisibleDirectories& visible) {
  // Applies the same condition as a PictureStore on the main database, but on the caller's
  // connection, so no further one is taken from the pool.
  auto st = VARNICA_TRY(main.prepare("SELECT original_path FROM image_files WHERE image_id = ?1" +
                                     visible_files(visible, "") + " ORDER BY id"));
  st.bind(1, image_id);
  std::vector<std::string> paths;
  while (VARNICA_TRY(st.step())) {
    if (st.column_type(0) == SQLITE_TEXT) paths.push_back(st.get_text(0));
  }
  return paths;
}

}  // namespace varnica::services::folder_store
