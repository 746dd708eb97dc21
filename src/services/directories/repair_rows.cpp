/*
 * Reads `image_files` for the repair of a single directory: two counts that leave out the row
 * under repair, and a list of the rows fit to work on. The counts pass errors to the caller, while
 * the list ends early and returns what it has.
 */
#include "services/directories/repair_rows.hpp"

#include <sqlite3.h>

namespace varnica::services::directories {
namespace {

Result<std::int64_t> single_count(db::Statement st) {
  // COUNT(*) gives one row even when nothing matches, so a missing row is treated as an error and
  // not as 0.
  if (!VARNICA_TRY(st.step())) return db::no_rows_error();
  return st.get_int64(0);
}

}  // namespace

Result<std::int64_t> count_path_conflicts(db::Connection& conn, const std::string& path,
                                          std::int64_t row_id) {
  auto st = VARNICA_TRY(
      conn.prepare("SELECT COUNT(*) FROM image_files WHERE original_path = ?1 AND id != ?2"));
  st.bind_all(path, row_id);
  return single_count(std::move(st));
}

Result<std::int64_t> count_other_file_refs(db::Connection& conn, std::int64_t image_id,
                                           std::int64_t row_id) {
  auto st = VARNICA_TRY(
      conn.prepare("SELECT COUNT(*) FROM image_files WHERE image_id = ?1 AND id != ?2"));
  st.bind_all(image_id, row_id);
  return single_count(std::move(st));
}

std::vector<RepairFileRow> repair_file_rows(db::Connection& conn) {
  std::vector<RepairFileRow> rows;
  auto st =
      conn.prepare("SELECT id, image_id, original_path, curation_discarded_at FROM image_files");
  if (!st) return rows;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    const int discarded = st->column_type(3);
    // Types are checked before reading because SQLite would convert silently: a text id such as
    // "abc" would come back as 0.
    if (st->column_type(0) != SQLITE_INTEGER || st->column_type(1) != SQLITE_INTEGER ||
        st->column_type(2) != SQLITE_TEXT ||
        (discarded != SQLITE_TEXT && discarded != SQLITE_NULL)) {
      continue;
    }
    rows.push_back({st->get_int64(0), st->get_int64(1), st->get_text(2), st->get_opt_text(3)});
  }
  return rows;
}

}  // namespace varnica::services::directories
