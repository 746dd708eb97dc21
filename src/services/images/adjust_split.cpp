/*
 * Gives one folder a picture row of its own and redirects what pointed at the old one. The split
 * inserts a copy of the row, guarded by its hash, then uses the new id to move the folder's file
 * rows and to copy and count the tags. A failing statement returns at once with the earlier writes
 * still pending, so both functions lean on the caller's transaction for undoing. Rebinding takes
 * its own connection because collections and watch history may live in another library's database.
 */
#include "services/images/adjust_split.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace varnica::services::images {
namespace {

// The columns the new row takes from the rewritten content rather than from the old row.
const std::set<std::string> kRewrittenColumns = {
    "id",    "filename", "original_filename", "file_hash",        "perceptual_hash",
    "width", "height",   "file_size",         "file_modified_at", "updated_at",
};

// The images columns the new row copies as they are: read from the table itself, so a column
// added later comes along too.
Result<std::vector<std::string>> copied_columns(db::Connection& conn) {
  auto st = VARNICA_TRY(conn.prepare("SELECT name FROM pragma_table_info('images')"));
  std::vector<std::string> columns;
  while (VARNICA_TRY(st.step())) {
    std::string name = st.get_text(0);
    // Column names cannot be bound as parameters, so they are quoted here and spliced into the SQL
    // text.
    if (!kRewrittenColumns.contains(name)) columns.push_back(fmt::format("\"{}\"", name));
  }
  return columns;
}

}  // namespace

Result<std::optional<std::int64_t>> split_off_folder_picture(
    folder_store::FolderStore& store, std::int64_t image_id, std::string_view expected_hash,
    const folder_store::RewrittenPicture& p, const std::string& original_filename) {
  db::Connection& conn = store.conn();
  const std::string kept = fmt::format("{}", fmt::join(VARNICA_TRY(copied_columns(conn)), ", "));
  // The same list fills both {0} places, which keeps target and source columns in step. The id is
  // left out so that SQLite assigns a new one.
  VARNICA_TRY(conn.execute(
      fmt::format("INSERT INTO images ({0}, filename, original_filename, file_hash, "
                  "perceptual_hash, width, height, file_size, file_modified_at, updated_at) "
                  "SELECT {0}, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, datetime('now') "
                  "FROM images WHERE id = ?9 AND file_hash = ?10",
                  kept),
      p.filename, original_filename, p.file_hash, p.perceptual_hash, p.width, p.height, p.file_size,
      p.file_modified_at, image_id, expected_hash));
  // No row was copied, because the id is gone or its hash has changed; no other table has been
  // touched yet.
  if (conn.changes() != 1) return std::optional<std::int64_t>();
  // Read before the tag insert below, which could replace the connection's last row id.
  const std::int64_t split = conn.last_insert_rowid();
  VARNICA_TRY(
      conn.execute("UPDATE image_files SET image_id = ?1 WHERE image_id = ?2" + store.files_scope(),
                   split, image_id));
  // Copied rather than moved, since the old picture keeps its tags for the other folders.
  VARNICA_TRY(
      conn.execute("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) "
                   "SELECT ?1, tag_id, confidence, is_manual FROM image_tags WHERE image_id = ?2",
                   split, image_id));
  // Must follow the copy, as it finds the tags through the new links: a count of 7 becomes 8.
  VARNICA_TRY(
      conn.execute("UPDATE tags SET post_count = post_count + 1 WHERE id IN "
                   "(SELECT tag_id FROM image_tags WHERE image_id = ?1)",
                   split));
  return std::optional(split);
}

Result<void> rebind_picture_address(db::Connection& conn, const std::string& library_uuid,
                                    std::int64_t directory_id, std::int64_t from, std::int64_t to) {
  // Library, directory and image must all match, so the same image id under another directory
  // keeps its entries.
  VARNICA_TRY(
      conn.execute("UPDATE collection_items SET image_id = ?1 WHERE library_id = ?2 AND "
                   "directory_id = ?3 AND image_id = ?4",
                   to, library_uuid, directory_id, from));
  VARNICA_TRY(
      conn.execute("UPDATE collections SET cover_image_id = ?1 WHERE cover_library_id = "
                   "?2 AND cover_directory_id = ?3 AND cover_image_id = ?4",
                   to, library_uuid, directory_id, from));
  VARNICA_TRY(
      conn.execute("UPDATE watch_history SET image_id = ?1 WHERE library_id = ?2 AND "
                   "directory_id = ?3 AND image_id = ?4",
                   to, library_uuid, directory_id, from));
  return ok();
}

}  // namespace varnica::services::images
