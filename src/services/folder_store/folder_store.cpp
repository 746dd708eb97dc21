/*
 * Runs the picture and file-row statements of one watched folder against whichever SQLite database
 * keeps them. Opening a store settles that choice once; after that the scope helpers add a folder
 * condition in the shared main database and nothing in a folder's own, so the same SQL text serves
 * both. Removals delete file rows first, then the picture if no row still holds it, and rename a
 * picture that stays, all inside one savepoint. Counts are read from the folder's pictures but
 * written to its record in the main database, which may be a second connection. The free functions
 * at the end look across the whole library, so a thumbnail goes only after every database has been
 * asked about its content.
 */
#include "services/folder_store/folder_store.hpp"

#include "core/utf8.hpp"
#include "db/counts.hpp"
#include "db/directory_db.hpp"
#include "services/importer/thumbnail_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>

namespace varnica::services::folder_store {

AppResult<FolderStore> FolderStore::open(db::Library& library, std::int64_t directory_id) {
  return open_recorded(library, directory_id, std::nullopt);
}

// Main-database storage needs no look at the record, so that case takes a connection and returns.
// The other case is read again under the hold, because the caller's knowledge may be out of date
// by now.
AppResult<FolderStore> FolderStore::open_as(db::Library& library, std::int64_t directory_id,
                                            db::FolderStorage storage) {
  if (storage == db::FolderStorage::MainDatabase) {
    return FolderStore(library, directory_id, storage, VARNICA_TRY(library.pool->get()));
  }
  return open_recorded(library, directory_id, storage);
}

AppResult<FolderStore> FolderStore::open_recorded(db::Library& library, std::int64_t directory_id,
                                                  std::optional<db::FolderStorage> expected) {
  // Declared outside the block so that it outlives it: the main connection and the hold both end
  // with the block, before a connection of the folder's own pool is waited for.
  std::shared_ptr<db::ConnectionPool> pool;
  {
    auto main = VARNICA_TRY(library.pool->get());
    // The storage is read and the folder's database opened under the hold that deleting the
    // database takes until the folder is recorded as kept in the main database: a store
    // never re-creates a database deleted meanwhile. The pool handle taken keeps a deletion
    // off until the store is dropped.
    const auto held = library.directory_dbs.hold_database(directory_id);
    const auto recorded = VARNICA_TRY(
        db::read_folder_storage(*main, library.directory_dbs.directories_dir(), directory_id));
    // An empty `recorded` gets past this line only when the caller gave `expected`. It then
    // compares unequal to MainDatabase below and goes on to the folder's own database.
    if (!recorded && !expected) return AppError::not_found(std::string(kDirectoryNotFound));
    if (recorded == db::FolderStorage::MainDatabase) {
      return FolderStore(library, directory_id, *recorded, std::move(main));
    }
    auto opened = library.directory_dbs.get_directory_pool(held);
    // Rewrapped as an internal error, so a database that fails to open is not taken for an
    // unwatched folder by open_folder, which replaces NotFound alone.
    if (!opened) return AppError::internal(opened.error().message);
    pool = std::move(*opened);
  }
  return FolderStore(library, directory_id, db::FolderStorage::OwnDatabase,
                     VARNICA_TRY(pool->get()));
}

AppResult<FolderStore> open_folder(db::Library& library, std::int64_t directory_id,
                                   AppError missing) {
  auto store = FolderStore::open(library, directory_id);
  if (!store && store.error().kind() == AppError::Kind::NotFound) return missing;
  return store;
}

AppResult<db::Connection*> FolderStore::main() {
  // Handing back the same connection lets count writes join a transaction already open on it. A
  // second connection would not see its uncommitted rows and would be held up by its write lock.
  if (in_main()) return &pictures_.get();
  if (!main_) main_.emplace(VARNICA_TRY(library_->pool->get()));
  return &main_->get();
}

// The text starts with " AND", so it must follow a condition; statements with none of their own
// write "WHERE 1" first. The id is an integer written into the SQL, which leaves the callers'
// parameter numbers unchanged. For folder 7 and alias "f." it gives " AND f.watch_directory_id =
// 7".
std::string FolderStore::files_scope(std::string_view alias) const {
  if (!in_main()) return {};
  return fmt::format(" AND {}watch_directory_id = {}", alias, directory_id_);
}

std::string FolderStore::images_scope(std::string_view alias) const {
  if (!in_main()) return {};
  return fmt::format(
      " AND {}id IN (SELECT image_id FROM image_files WHERE watch_directory_id = {})", alias,
      directory_id_);
}

// IS NOT is used because it also holds for NULL: a row of no folder gives true for "NULL IS NOT
// 7", where "NULL <> 7" would give NULL and the row would be overlooked.
std::string FolderStore::unshared_scope(std::string_view alias) const {
  if (!in_main()) return {};
  return fmt::format(
      " AND NOT EXISTS (SELECT 1 FROM image_files o WHERE o.image_id = {}id AND "
      "o.watch_directory_id IS NOT {})",
      alias, directory_id_);
}

Result<bool> FolderStore::holds_image(std::int64_t image_id) {
  const auto found = VARNICA_TRY(conn().query_value<std::int64_t>(
      "SELECT 1 FROM images WHERE id = ?1" + images_scope(), image_id));
  return found.has_value();
}

Result<std::optional<std::int64_t>> FolderStore::image_by_hash(std::string_view file_hash) {
  return conn().query_value<std::int64_t>(
      "SELECT id FROM images WHERE file_hash = ?1" + images_scope(), file_hash);
}

Result<std::optional<std::int64_t>> FolderStore::store_image_by_hash(std::string_view file_hash) {
  return conn().query_value<std::int64_t>("SELECT id FROM images WHERE file_hash = ?1",
                                          file_hash);
}

Result<std::string> FolderStore::file_hash(std::int64_t image_id) {
  auto st =
      VARNICA_TRY(conn().prepare("SELECT file_hash FROM images WHERE id = ?1" + images_scope()));
  st.bind(1, image_id);
  // No row and a row with a hash of the wrong type are kept apart: the first is the no-rows error,
  // the second a database error.
  if (!VARNICA_TRY(st.step())) return db::no_rows_error();
  if (st.column_type(0) != SQLITE_TEXT) return Error::database("file_hash is not text");
  return st.get_text(0);
}

Result<std::vector<std::int64_t>> FolderStore::image_ids() {
  auto st = VARNICA_TRY(conn().prepare("SELECT id FROM images WHERE 1" + images_scope() +
                                       " ORDER BY id"));
  std::vector<std::int64_t> ids;
  while (VARNICA_TRY(st.step())) ids.push_back(st.get_int64(0));
  return ids;
}

Result<FolderCounts> FolderStore::counts() {
  auto count = [&](const std::string& sql) -> Result<std::int64_t> {
    return VARNICA_TRY(conn().query_value<std::int64_t>(sql)).value_or(0);
  };
  FolderCounts c;
  c.images = VARNICA_TRY(count("SELECT COUNT(*) FROM images WHERE 1" + images_scope()));
  // The join yields one row per tag, so a picture with three tags appears three times; DISTINCT
  // counts it once.
  c.tagged = VARNICA_TRY(count(
      "SELECT COUNT(DISTINCT t.image_id) FROM image_tags t JOIN images i ON i.id = t.image_id "
      "WHERE 1" +
      images_scope("i.")));
  c.favorited =
      VARNICA_TRY(count("SELECT COUNT(*) FROM images WHERE is_favorite = 1" + images_scope()));
  c.age_detected = VARNICA_TRY(age_detected_count());
  return c;
}

Result<std::int64_t> FolderStore::age_detected_count() {
  const auto n = VARNICA_TRY(conn().query_value<std::int64_t>(
      "SELECT COUNT(*) FROM images WHERE age_detection_data IS NOT NULL" + images_scope()));
  return n.value_or(0);
}

Result<db::Connection*> FolderStore::main_for_counts() {
  auto m = main();
  if (!m) return Error::other(m.error().message());
  return *m;
}

Result<void> FolderStore::refresh_counts() {
  const FolderCounts c = VARNICA_TRY(counts());
  return store_folder_counts(*VARNICA_TRY(main_for_counts()), directory_id_, c);
}

Result<void> store_folder_counts(db::Connection& main, std::int64_t directory_id,
                                 const FolderCounts& counts,
                                 const std::optional<std::string>& scanned_at) {
  // Values are bound by position, so `scanned_at` is ?6 although it stands before ?5 in the text.
  // When it is empty, NULL is bound and COALESCE keeps the stored scan time.
  VARNICA_TRY(main.execute(
      "UPDATE watch_directories SET image_count = ?1, tagged_count = ?2, favorited_count = ?3, "
      "age_detected_count = ?4, last_scanned_at = COALESCE(?6, last_scanned_at) WHERE id = ?5",
      counts.images, counts.tagged, counts.favorited, counts.age_detected, directory_id,
      scanned_at));
  return ok();
}

Result<void> FolderStore::refresh_age_detected_count() {
  const std::int64_t n = VARNICA_TRY(age_detected_count());
  db::Connection* main_db = VARNICA_TRY(main_for_counts());
  VARNICA_TRY(main_db->execute("UPDATE watch_directories SET age_detected_count = ?1 WHERE id = ?2",
                               n, directory_id_));
  return ok();
}

Result<std::vector<std::string>> FolderStore::file_paths(std::int64_t image_id, FilePaths which) {
  return read_file_paths(conn(), image_id, which, files_scope());
}

Result<std::vector<std::string>> read_file_paths(db::Connection& conn, std::int64_t image_id,
                                                 FilePaths which, std::string_view scope) {
  // Built up in steps: for folder 7 in the main database, ExistingAndKept ends as "WHERE image_id
  // = ?1 AND watch_directory_id = 7 AND file_exists = 1 AND curation_discarded_at IS NULL ORDER BY
  // id".
  std::string sql = "SELECT original_path FROM image_files WHERE image_id = ?1";
  sql += scope;
  if (which != FilePaths::All) sql += " AND file_exists = 1";
  if (which == FilePaths::ExistingAndKept) sql += " AND curation_discarded_at IS NULL";
  auto st = VARNICA_TRY(conn.prepare(sql + " ORDER BY id"));
  st.bind(1, image_id);
  std::vector<std::string> paths;
  while (VARNICA_TRY(st.step())) {
    if (st.column_type(0) != SQLITE_TEXT) return Error::database("original_path is not text");
    paths.push_back(st.get_text(0));
  }
  return paths;
}

Result<std::int64_t> FolderStore::file_refs(std::int64_t image_id) {
  const auto n = VARNICA_TRY(conn().query_value<std::int64_t>(
      "SELECT COUNT(*) FROM image_files WHERE image_id = ?1" + files_scope(), image_id));
  return n.value_or(0);
}

// The result comes from the number of rows changed: an ignored duplicate changes none and gives
// false, while without `or_ignore` the same conflict is an error. Only the main database's form
// names watch_directory_id.
Result<bool> FolderStore::insert_file(std::int64_t image_id, const std::string& path,
                                      std::string_view extension, bool or_ignore) {
  const std::string verb = or_ignore ? "INSERT OR IGNORE" : "INSERT";
  if (in_main()) {
    return VARNICA_TRY(conn().execute(
               verb +
                   " INTO image_files (image_id, original_path, file_extension, file_exists, "
                   "file_status, watch_directory_id) VALUES (?1, ?2, ?3, 1, 'available', ?4)",
               image_id, path, extension, directory_id_)) > 0;
  }
  return VARNICA_TRY(conn().execute(
             verb +
                 " INTO image_files (image_id, original_path, file_extension, file_exists, "
                 "file_status) VALUES (?1, ?2, ?3, 1, 'available')",
             image_id, path, extension)) > 0;
}

// The check is deliberately not limited to this folder: in the main database a file row of any
// other folder keeps the picture. The test and the delete are one statement, so nothing can come
// between them.
Result<bool> FolderStore::remove_if_orphan(std::int64_t image_id) {
  const int removed = VARNICA_TRY(conn().execute(
      "DELETE FROM images WHERE id = ?1 AND NOT EXISTS "
      "(SELECT 1 FROM image_files WHERE image_id = ?1)",
      image_id));
  return removed > 0;
}

// The picture's id and hash are read before anything is deleted, since the hash can no longer be
// looked up once the picture's row is gone and the caller needs it for the thumbnail.
Result<std::optional<RemovedFile>> FolderStore::remove_file(const std::string& path) {
  auto st = VARNICA_TRY(conn().prepare(
      "SELECT f.image_id, i.file_hash FROM image_files f JOIN images i ON i.id = f.image_id "
      "WHERE f.original_path = ?1" +
      files_scope("f.")));
  st.bind(1, path);
  if (!VARNICA_TRY(st.step())) return std::optional<RemovedFile>();
  RemovedFile removed{st.get_int64(0), false, st.get_opt_text(1).value_or("")};
  // Ends the read, so its cursor is not still open on this connection while the row it stands on
  // is deleted.
  st = db::Statement();
  removed.image_removed = VARNICA_TRY(in_savepoint([&]() -> Result<bool> {
    VARNICA_TRY(conn().execute(
        "DELETE FROM image_files WHERE original_path = ?1" + files_scope(), path));
    const bool gone = VARNICA_TRY(remove_if_orphan(removed.image_id));
    if (!gone) VARNICA_TRY_VOID(name_after_remaining_file(conn(), removed.image_id));
    return gone;
  }));
  return std::optional(std::move(removed));
}

Result<bool> FolderStore::remove_image(std::int64_t image_id) {
  return in_savepoint([&]() -> Result<bool> {
    VARNICA_TRY(conn().execute("DELETE FROM image_files WHERE image_id = ?1" + files_scope(),
                               image_id));
    const bool gone = VARNICA_TRY(remove_if_orphan(image_id));
    // Reached when file rows of other folders remain, and also for an unknown id, where the
    // renaming finds no file rows and changes nothing.
    if (!gone) VARNICA_TRY_VOID(name_after_remaining_file(conn(), image_id));
    return gone;
  });
}

// Looks at all file rows of the picture on the connection, whichever folder they belong to. A
// picture whose name matches any of them is left alone, so removing one of several copies does not
// rename it needlessly.
Result<void> name_after_remaining_file(db::Connection& conn, std::int64_t image_id) {
  struct Remaining {
    std::string name;
    std::optional<std::string> extension;
  };
  std::vector<Remaining> files;
  {
    auto st = VARNICA_TRY(conn.prepare(
        "SELECT original_path, file_extension FROM image_files WHERE image_id = ?1 ORDER BY id"));
    st.bind(1, image_id);
    while (VARNICA_TRY(st.step())) {
      if (st.column_type(0) != SQLITE_TEXT) continue;
      std::string name = std::filesystem::path(st.get_text(0)).filename().string();
      // A name that is not valid UTF-8 is kept as an empty string rather than dropped, so its row
      // still counts as a remaining file and still offers its extension.
      files.push_back({is_valid_utf8(name) ? std::move(name) : "", st.get_opt_text(1)});
    }
  }
  if (files.empty()) return ok();
  const auto current = VARNICA_TRY(conn.query_value<std::string>(
      "SELECT original_filename FROM images WHERE id = ?1", image_id));
  for (const Remaining& f : files) {
    if (current && f.name == *current) return ok();
  }
  // With filename "abc.png" and extension "jpg", instr finds the dot at 4, substr keeps "abc" and
  // the result is "abc.jpg". The dot appended inside instr makes a filename without one keep its
  // whole text. A NULL extension leaves filename as it is.
  const Remaining& first = files.front();
  // The stored name is the hash, a dot and the extension: only the extension follows.
  VARNICA_TRY(conn.execute(
      "UPDATE images SET original_filename = ?1, filename = CASE WHEN ?2 IS NULL THEN filename "
      "ELSE substr(filename, 1, instr(filename || '.', '.') - 1) || '.' || ?2 END WHERE id = ?3",
      first.name, first.extension, image_id));
  return ok();
}

// A savepoint works both inside an open transaction and without one, where it acts as a
// transaction itself; BEGIN would fail inside another.
Result<bool> FolderStore::in_savepoint(const std::function<Result<bool>()>& write) {
  VARNICA_TRY_VOID(conn().exec("SAVEPOINT folder_store_write"));
  auto done = write();
  // Only an error undoes the step. A successful false, such as a picture that other files still
  // hold, is released like true. ROLLBACK TO leaves the savepoint on the stack, hence the RELEASE
  // after it.
  if (!done) {
    (void)conn().exec("ROLLBACK TO folder_store_write; RELEASE folder_store_write");
    return done;
  }
  VARNICA_TRY_VOID(conn().exec("RELEASE folder_store_write"));
  return done;
}

WriteTransaction::~WriteTransaction() {
  roll_back();
}

Result<void> WriteTransaction::begin() {
  // IMMEDIATE takes the write lock at the start, so a competing writer is met here and not halfway
  // through, after reads the writes depend on. `open_` is set only once this succeeds, so a failed
  // begin is never rolled back.
  VARNICA_TRY_VOID(conn_.exec("BEGIN IMMEDIATE"));
  open_ = true;
  return ok();
}

Result<void> WriteTransaction::commit() {
  // When COMMIT fails, `open_` stays true and the destructor still rolls back.
  VARNICA_TRY_VOID(conn_.exec("COMMIT"));
  open_ = false;
  return ok();
}

void WriteTransaction::roll_back() {
  if (open_) (void)conn_.exec("ROLLBACK");
  open_ = false;
}

AppResult<std::vector<FolderEntry>> list_folders(db::Library& library) {
  auto main = VARNICA_TRY(library.pool->get());
  std::vector<FolderEntry> folders;
  {
    auto st = VARNICA_TRY(main->prepare("SELECT id, path FROM watch_directories ORDER BY id"));
    while (VARNICA_TRY(st.step())) folders.push_back({st.get_int64(0), st.get_text(1), {}});
  }
  // Runs after the block above has ended its statement, so the listing is complete before the same
  // connection is used for each folder's storage.
  for (FolderEntry& f : folders) {
    const auto storage = VARNICA_TRY(
        db::read_folder_storage(*main, library.directory_dbs.directories_dir(), f.id));
    if (storage) f.storage = *storage;
  }
  return folders;
}

namespace {

// True when the database holds a picture with the content, or cannot be asked.
bool holds_content(db::Connection& conn, std::string_view file_hash) {
  const auto n = conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM images WHERE file_hash = ?1", file_hash);
  return !n || n->value_or(0) > 0;
}

}  // namespace

// Asks the main database first and gives its connection back before going through the folder
// databases. Those are taken from the directory listing, not from the watch records, and the
// search stops at the first one that holds the content or fails to answer.
bool content_in_use(db::Library& library, std::string_view file_hash) {
  {
    auto main = library.pool->get();
    if (!main || holds_content(**main, file_hash)) return true;
  }
  auto& cache = library.directory_dbs;
  for (const std::int64_t id : db::list_directory_db_ids(cache.directories_dir())) {
    auto pool = cache.get_existing_directory_pool(id);
    if (!pool) return true;
    // A null pool is a database that no longer exists and so holds no pictures; a failed one, just
    // above, may still hold some and counts as use.
    if (!*pool) continue;  // deleted since the listing
    auto conn = (*pool)->get();
    if (!conn || holds_content(**conn, file_hash)) return true;
  }
  return false;
}

bool delete_thumbnail_if_unused(db::Library& library, std::string_view file_hash) {
  const auto path = importer::thumbnail_path(library.thumbnails_dir(), file_hash);
  if (!path) return false;
  std::error_code ec;
  // Checked before content_in_use because that may open every folder database, which is wasted
  // work when there is no thumbnail to delete.
  if (!std::filesystem::exists(*path, ec)) return false;
  if (content_in_use(library, file_hash)) return false;
  // With the error code given, a failed removal does not throw and returns false, the same as when
  // nothing was deleted.
  return std::filesystem::remove(*path, ec);
}

}  // namespace varnica::services::folder_store
