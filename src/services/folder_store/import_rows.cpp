/*
 * Reads and rewrites the file rows of one folder, together with the picture rows they point to,
 * through SQL on the store's connection. The store supplies conditions that are appended to the
 * statements and confine them to the folder, which is why some start from a bare WHERE 1. Reads
 * step a prepared statement and copy columns out by position, so a SELECT list and the get calls
 * below it must change together. The two moves each put a pair of updates in one write
 * transaction, so paths and picture names change together.
 */
#include "services/folder_store/import_rows.hpp"

#include <sqlite3.h>

namespace varnica::services::folder_store {
namespace {

constexpr std::string_view kAvailable = "available";

}  // namespace

// The inner join makes a file row count only when its picture row exists too. Just the first match
// is read.
Result<std::optional<KnownPath>> known_path(FolderStore& store, const std::string& path) {
  auto st = VARNICA_TRY(store.conn().prepare(
      "SELECT f.id, f.image_id, f.file_status, i.file_modified_at "
      "FROM image_files f JOIN images i ON i.id = f.image_id WHERE f.original_path = ?1" +
      store.files_scope("f.")));
  st.bind(1, path);
  // No row is a successful, empty answer; a failed step returns an error instead.
  if (!VARNICA_TRY(st.step())) return std::optional<KnownPath>();
  return std::optional(KnownPath{st.get_int64(0), st.get_int64(1), st.get_text(2) == kAvailable,
                                 st.get_opt_text(3)});
}

Result<std::optional<RemovedFile>> forget_path(FolderStore& store, const std::string& path) {
  auto removed = VARNICA_TRY(store.remove_file(path));
  // The hash is needed only when the picture row went as well. The thumbnail's result is dropped,
  // so a failed deletion there still reports the row as removed.
  if (removed && removed->image_removed && !removed->file_hash.empty()) {
    (void)delete_thumbnail_if_unused(store.library(), removed->file_hash);
  }
  return removed;
}

Result<RecordedPaths> recorded_paths(FolderStore& store) {
  auto st = VARNICA_TRY(store.conn().prepare(
      "SELECT f.original_path, f.image_id, f.file_status, i.file_size, i.file_modified_at "
      "FROM image_files f JOIN images i ON i.id = f.image_id WHERE 1" +
      store.files_scope("f.")));
  RecordedPaths recorded;
  while (VARNICA_TRY(st.step())) {
    // Should two rows record the same path, the one read later wins.
    recorded.insert_or_assign(st.get_text(0),
                              RecordedPath{st.get_int64(1), st.get_int64(3), st.get_opt_text(4),
                                           st.get_text(2) == kAvailable});
  }
  return recorded;
}

Result<void> move_file_row(FolderStore& store, std::int64_t file_id, std::int64_t image_id,
                           const std::string& to, const std::string& extension,
                           const std::string& original_filename) {
  // The picture's name keeps everything before its first dot: "ab12.png" with extension "jpg" has
  // its dot at 5, keeps 4 characters and becomes "ab12.jpg". The dot appended inside instr makes a
  // name without one keep its full length. The extension must come without a dot, since the
  // statement adds it.
  db::Connection& conn = store.conn();
  return in_write_transaction(conn, [&]() -> Result<void> {
    VARNICA_TRY(conn.execute(
        "UPDATE image_files SET original_path = ?1, file_extension = ?2 WHERE id = ?3" +
            store.files_scope(),
        to, extension, file_id));
    // The stored name is the hash, a dot and the extension: only the extension follows.
    VARNICA_TRY(conn.execute(
        "UPDATE images SET filename = substr(filename, 1, instr(filename || '.', '.') - 1) || "
        "'.' || ?1, original_filename = ?2 WHERE id = ?3" +
            store.unshared_scope("images."),
        extension, original_filename, image_id));
    return ok();
  });
}

Result<void> move_folder_rows(FolderStore& store, const std::string& from, const std::string& to) {
  db::Connection& conn = store.conn();
  // The closing slash keeps siblings out: moving "/p/cat" must not touch "/p/cats/a.png".
  const std::string old_prefix = from + "/", new_prefix = to + "/";
  return in_write_transaction(conn, [&]() -> Result<void> {
    // Lengths in characters on both sides, as SQLite's substr counts them.
    VARNICA_TRY(
        conn.execute("UPDATE OR IGNORE image_files SET original_path = ?2 || substr(original_path, "
                     "length(?1) + 1) WHERE substr(original_path, 1, length(?1)) = ?1" +
                         store.files_scope(),
                     old_prefix, new_prefix));
    // A picture imported from the folder itself has `from` without a slash as its source, which
    // the prefix test cannot match, so that case is compared and replaced whole. Sources further
    // down get only their prefix exchanged.
    VARNICA_TRY(
        conn.execute("UPDATE images SET import_source = CASE WHEN import_source = ?3 THEN ?4 "
                     "ELSE ?2 || substr(import_source, length(?1) + 1) END "
                     "WHERE (import_source = ?3 OR substr(import_source, 1, length(?1)) = ?1)" +
                         store.images_scope() + store.unshared_scope("images."),
                     old_prefix, new_prefix, from, to));
    return ok();
  });
}

Result<void> each_present_picture(FolderStore& store, PictureSet which,
                                  const std::function<void(PresentPicture&&)>& visit) {
  // COALESCE keeps rows whose status is NULL, which a plain != would drop. Grouping by picture
  // leaves one row for several files, with the path of one of them.
  std::string sql =
      "SELECT i.id, i.file_hash, f.original_path, i.perceptual_hash, i.width, i.duration, "
      "i.height "
      "FROM images i JOIN image_files f ON f.image_id = i.id WHERE f.file_exists = 1 AND "
      "COALESCE(f.file_status, '') != 'drive_offline'" +
      store.files_scope("f.");
  if (which == PictureSet::Unfinished) sql += " AND (i.perceptual_hash IS NULL OR i.width IS NULL)";
  auto st = VARNICA_TRY(store.conn().prepare(sql + " GROUP BY i.id"));
  while (VARNICA_TRY(st.step())) {
    if (!st.is_integer(0) || !st.is_text(1) || !st.is_text(2)) continue;
    PresentPicture picture{st.get_int64(0), st.get_text(1), st.get_text(2), {}, {}, {}, {}};
    if (st.is_integer(4) && st.is_integer(6)) {
      picture.width = st.get_int64(4);
      picture.height = st.get_int64(6);
    }
    // Only an unfinished picture carries its hash and duration to the visitor. Its width is set
    // again here, so it may arrive without a height, telling the visitor what is still to be
    // filled in.
    if (which == PictureSet::Unfinished) {
      if (!st.is_null(3) && !st.is_text(3)) continue;
      if (!st.is_null(4) && !st.is_integer(4)) continue;
      // A duration stored as a whole number is accepted and read as a double.
      if (!st.is_null(5) && !st.is_integer(5) && st.column_type(5) != SQLITE_FLOAT) continue;
      picture.perceptual_hash = st.get_opt_text(3);
      picture.width = st.get_opt_int64(4);
      picture.duration = st.get_opt_double(5);
    }
    visit(std::move(picture));
  }
  return ok();
}

}  // namespace varnica::services::folder_store
