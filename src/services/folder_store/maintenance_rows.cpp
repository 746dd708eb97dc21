/*
 * Carries out the row changes of jobs on a single folder: listing its files, marking their state,
 * pointing them at new paths and finally removing them. Updates by file id also carry the store's
 * folder condition, so an id from another folder changes nothing. For a removal, folder_leavings
 * has to run before delete_folder_rows, because it reads the rows that the latter deletes. Both
 * use the same condition to decide which pictures go, so the reported and the deleted pictures
 * agree as long as nothing changes in between.
 */
#include "services/folder_store/maintenance_rows.hpp"

namespace varnica::services::folder_store {

namespace {

// The condition (after WHERE) on `images` of the folder's pictures that no other folder
// holds: in a folder's own database every picture.
std::string leaving_condition(const FolderStore& store) {
  // The leading 1 keeps the condition valid when the store adds nothing to it. Statements using it
  // must name the table images without an alias.
  return "1" + store.images_scope() + store.unshared_scope("images.");
}

}  // namespace

Result<std::vector<FileRow>> folder_file_rows(FolderStore& store, FileRows which) {
  std::string sql =
      "SELECT id, image_id, original_path, curation_discarded_at FROM image_files WHERE 1" +
      store.files_scope();
  if (which == FileRows::NotOffline) sql += " AND file_status != 'drive_offline'";
  auto st = VARNICA_TRY(store.conn().prepare(sql + " ORDER BY id"));
  std::vector<FileRow> rows;
  while (VARNICA_TRY(st.step())) {
    if (st.is_null(0) || st.is_null(1) || st.is_null(2)) continue;
    // The last field only says whether a discard time is set; the time itself is not kept.
    rows.push_back({st.get_int64(0), st.get_int64(1), st.get_text(2), !st.is_null(3)});
  }
  return rows;
}

// An id that matches no row of the folder is not an error: the update changes nothing and the
// result is still ok. The same holds for mark_file_offline and relink_file.
Result<void> mark_file_available(FolderStore& store, std::int64_t file_id) {
  VARNICA_TRY(store.conn().execute(
      "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1" +
          store.files_scope(),
      file_id));
  return ok();
}

Result<void> mark_file_offline(FolderStore& store, std::int64_t file_id,
                               const std::string& verified_at) {
  // file_exists is left as it was, since an absent drive says nothing about the file. A row that
  // had 1 is therefore still listed by existing_files.
  VARNICA_TRY(store.conn().execute(
      "UPDATE image_files SET file_status = 'drive_offline', last_verified_at = ?1 WHERE id = ?2" +
          store.files_scope(),
      verified_at, file_id));
  return ok();
}

Result<bool> mark_file_missing(FolderStore& store, const std::string& path,
                               const std::string& verified_at) {
  // Rows already marked are excluded, so a repeated check does not move last_verified_at forward,
  // and the number of changed rows tells the caller whether this call made the difference.
  const int changed = VARNICA_TRY(store.conn().execute(
      "UPDATE image_files SET file_exists = 0, file_status = 'missing', last_verified_at = ?1 "
      "WHERE original_path = ?2 AND (file_status != 'missing' OR file_exists != 0)" +
          store.files_scope(),
      verified_at, path));
  return changed > 0;
}

Result<void> relink_file(FolderStore& store, std::int64_t file_id, const std::string& path) {
  // Other rows with the same path are not looked for here; other_rows_of_path counts them.
  VARNICA_TRY(store.conn().execute(
      "UPDATE image_files SET original_path = ?1, file_exists = 1, file_status = 'available' "
      "WHERE id = ?2" +
          store.files_scope(),
      path, file_id));
  return ok();
}

Result<std::int64_t> other_rows_of_path(FolderStore& store, const std::string& path,
                                        std::int64_t file_id) {
  const auto n = VARNICA_TRY(store.conn().query_value<std::int64_t>(
      "SELECT COUNT(*) FROM image_files WHERE original_path = ?1 AND id != ?2" +
          store.files_scope(),
      path, file_id));
  return n.value_or(0);
}

Result<std::vector<std::string>> unfavoured_file_paths(FolderStore& store) {
  // A picture with several files gives one path for each.
  auto st =
      VARNICA_TRY(store.conn().prepare("SELECT f.original_path\n"
                                       "FROM images i\n"
                                       "JOIN image_files f ON f.image_id = i.id\n"
                                       "WHERE i.is_favorite = 0" +
                                       store.files_scope("f.")));
  std::vector<std::string> paths;
  while (VARNICA_TRY(st.step())) {
    if (!st.is_null(0)) paths.push_back(st.get_text(0));
  }
  return paths;
}

Result<std::vector<std::pair<std::int64_t, std::string>>> existing_files(FolderStore& store) {
  auto st = VARNICA_TRY(
      store.conn().prepare("SELECT image_id, original_path FROM image_files WHERE file_exists = 1" +
                           store.files_scope()));
  std::vector<std::pair<std::int64_t, std::string>> rows;
  while (VARNICA_TRY(st.step())) {
    if (st.is_null(0) || st.is_null(1)) continue;
    rows.emplace_back(st.get_int64(0), st.get_text(1));
  }
  return rows;
}

Result<std::int64_t> rewrite_path_prefix(FolderStore& store, const std::string& old_prefix,
                                         const std::string& new_prefix) {
  // SQLite's substr counts characters of a text: UTF-8 code points.
  std::int64_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted. For "/é/" that makes 3
  // characters from 4 bytes, so the statement compares the first 3 and keeps the text from the
  // 4th: with new prefix "/b/", "/é/a.png" becomes "/b/a.png". Counting bytes would cut off the
  // "a". The prefix is used as given, so without a closing slash "/p/cat" also matches
  // "/p/cats/a.png", and an empty one matches every path.
  for (const char c : old_prefix) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  // An exact prefix test: LIKE would read "%" and "_" in a folder name as wildcards and fold
  // letter case, rewriting files of other folders.
  return VARNICA_TRY(store.conn().execute(
      "UPDATE image_files SET original_path = ?1 || substr(original_path, ?2)\n"
      "WHERE substr(original_path, 1, ?3) = ?4" +
          store.files_scope(),
      new_prefix, chars + 1, chars, old_prefix));
}

Result<FolderLeavings> folder_leavings(FolderStore& store) {
  db::Connection& conn = store.conn();
  const std::string leaving = leaving_condition(store);
  FolderLeavings out;
  // Counts all pictures of the folder, including those that other folders hold too.
  out.images = VARNICA_TRY(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM images WHERE 1" +
                                                          store.images_scope()))
                   .value_or(0);
  out.leaving =
      VARNICA_TRY(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM images WHERE " + leaving))
          .value_or(0);
  {
    auto st = VARNICA_TRY(
        conn.prepare("SELECT file_hash FROM images WHERE file_hash IS NOT NULL AND " + leaving));
    while (VARNICA_TRY(st.step())) out.hashes.push_back(st.get_text(0));
  }
  // Only links to the departing pictures are counted, so these are the amounts by which each tag's
  // use drops.
  auto st = VARNICA_TRY(conn.prepare(
      "SELECT tag_id, COUNT(image_id) FROM image_tags WHERE image_id IN (SELECT id FROM images "
      "WHERE " +
      leaving + ") GROUP BY tag_id"));
  while (VARNICA_TRY(st.step())) out.tags.emplace_back(st.get_int64(0), st.get_int64(1));
  return out;
}

Result<std::int64_t> delete_folder_rows(FolderStore& store) {
  // Pictures go first, while the folder's file rows still tie them to it. Once those rows were
  // deleted, nothing would show which pictures had belonged here.
  const std::int64_t pictures =
      VARNICA_TRY(store.conn().execute("DELETE FROM images WHERE " + leaving_condition(store)));
  // The rows of pictures that other folders still hold; the others went by cascade.
  std::vector<std::int64_t> kept;
  {
    // These ids must be collected before the next delete removes the rows they are read from. The
    // block ends the reading statement before that delete runs.
    auto st = VARNICA_TRY(store.conn().prepare("SELECT DISTINCT image_id FROM image_files WHERE 1" +
                                               store.files_scope()));
    while (VARNICA_TRY(st.step())) kept.push_back(st.get_int64(0));
  }
  VARNICA_TRY(store.conn().execute("DELETE FROM image_files WHERE 1" + store.files_scope()));
  // This has to follow the delete, so that only files of other folders are left to name the
  // picture after.
  for (const std::int64_t image_id : kept)
    VARNICA_TRY_VOID(name_after_remaining_file(store.conn(), image_id));
  return pictures;
}

}  // namespace varnica::services::folder_store
