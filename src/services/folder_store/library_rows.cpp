/*
 * Gathers counts, ids and paths for jobs that run over many folders, whichever database keeps
 * them. A SweepScope turns a choice of folders into SQL conditions, which the counting functions
 * append to their statements; functions that take a FolderStore use the store's own conditions
 * instead. The totals and the tag usage are added to what the caller passes in, so one object can
 * collect several databases in turn. Such an object must start empty and see each database once.
 */
#include "services/folder_store/library_rows.hpp"

#include "db/counts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>

#include <algorithm>

namespace varnica::services::folder_store {

// Ids 3 and 7 become "3,7". With no ids the text is "NULL", and since IN (NULL) is true for no
// row, the conditions match nothing.
SweepScope SweepScope::main_folders(const std::vector<std::int64_t>& folder_ids) {
  // An empty list would read as the whole database; no folder holds no picture.
  return SweepScope(folder_ids.empty() ? "NULL" : fmt::format("{}", fmt::join(folder_ids, ",")));
}

// A subquery is used rather than a join, so a picture with file rows in two of the folders still
// yields one row and is counted once.
std::string SweepScope::pictures(std::string_view column) const {
  if (ids_.empty()) return {};
  return fmt::format(
      " AND {} IN (SELECT image_id FROM image_files WHERE watch_directory_id IN ({}))", column,
      ids_);
}

// With alias "f." and ids 3 and 7 this gives " AND f.watch_directory_id IN (3,7)". The leading AND
// means the caller's statement must already have a WHERE condition.
std::string SweepScope::files(std::string_view alias) const {
  if (ids_.empty()) return {};
  return fmt::format(" AND {}watch_directory_id IN ({})", alias, ids_);
}

std::vector<std::int64_t> main_folder_ids(const std::vector<FolderEntry>& folders) {
  std::vector<std::int64_t> ids;
  for (const FolderEntry& f : folders) {
    if (f.storage == db::FolderStorage::MainDatabase) ids.push_back(f.id);
  }
  return ids;
}

std::size_t own_database_count(const std::vector<FolderEntry>& folders) {
  return static_cast<std::size_t>(std::count_if(folders.begin(), folders.end(), [](const auto& f) {
    return f.storage == db::FolderStorage::OwnDatabase;
  }));
}

// Each figure comes from a statement of its own, so one that fails leaves the others standing.
void add_picture_totals(db::Connection& conn, const SweepScope& scope, PictureTotals& totals) {
  const std::string pictures = scope.pictures("id");
  totals.images += db::count_or_zero(conn, "SELECT COUNT(*) FROM images WHERE 1" + pictures);
  totals.favorites +=
      db::count_or_zero(conn, "SELECT COUNT(*) FROM images WHERE is_favorite = 1" + pictures);
  totals.untagged += db::count_or_zero(
      conn,
      "SELECT COUNT(*) FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)" +
          pictures);
  // The function has no error to return: a failed prepare skips the ratings, and a failed step
  // ends the loop with the groups read so far already added.
  if (auto st = conn.prepare("SELECT rating, COUNT(*) FROM images WHERE 1" + pictures +
                             " GROUP BY rating")) {
    for (;;) {
      auto more = st->step();
      if (!more || !*more) break;
      auto rating = st->get_opt_text(0);
      // Pictures with a NULL rating are left out of by_rating, so its sum can be lower than the
      // number of images.
      if (!rating) continue;
      totals.by_rating[rating->empty() ? "unrated" : *rating] += st->get_int64(1);
    }
  }
  totals.missing_files += db::count_or_zero(
      conn, "SELECT COUNT(*) FROM image_files WHERE file_status = 'missing'" + scope.files());
}

Result<std::vector<std::int64_t>> untagged_image_ids(FolderStore& store) {
  auto st = VARNICA_TRY(store.conn().prepare(
      "SELECT id FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)" +
      store.images_scope()));
  std::vector<std::int64_t> ids;
  while (VARNICA_TRY(st.step())) {
    if (!st.is_null(0)) ids.push_back(st.get_int64(0));
  }
  return ids;
}

Result<std::vector<std::pair<std::string, std::string>>> thumbnail_sources(FolderStore& store) {
  auto st = VARNICA_TRY(store.conn().prepare(
      "SELECT i.file_hash, f.original_path FROM images i\n"
      "                             JOIN image_files f ON f.image_id = i.id\n"
      "                             WHERE f.file_exists = 1 AND i.file_hash IS NOT NULL" +
      store.files_scope("f.")));
  std::vector<std::pair<std::string, std::string>> rows;
  while (VARNICA_TRY(st.step())) {
    auto hash = st.get_opt_text(0);
    auto path = st.get_opt_text(1);
    // The query rules out a NULL hash but not a NULL path, so both are tested before they are
    // moved from.
    if (hash && path) rows.emplace_back(std::move(*hash), std::move(*path));
  }
  return rows;
}

Result<std::vector<std::string>> folder_file_paths(FolderStore& store) {
  auto st = VARNICA_TRY(store.conn().prepare("SELECT original_path FROM image_files WHERE 1" +
                                             store.files_scope() + " ORDER BY id"));
  std::vector<std::string> paths;
  while (VARNICA_TRY(st.step())) {
    // A path stored as anything but text is passed over.
    if (st.column_type(0) == SQLITE_TEXT) paths.push_back(st.get_text(0));
  }
  return paths;
}

Result<std::vector<std::pair<std::int64_t, std::string>>> sidecar_media(FolderStore& store,
                                                                        std::int64_t limit) {
  auto st = VARNICA_TRY(
      store.conn().prepare("SELECT image_id, original_path\n"
                           "             FROM image_files\n"
                           "             WHERE file_exists = 1 AND curation_discarded_at IS NULL" +
                           store.files_scope() +
                           "\n"
                           "             ORDER BY original_path, image_id\n"
                           "             LIMIT ?1"));
  // The limit applies after sorting, so a shorter run gets the first paths in order. SQLite takes
  // a negative limit as no limit.
  st.bind(1, limit);
  std::vector<std::pair<std::int64_t, std::string>> rows;
  while (VARNICA_TRY(st.step())) rows.emplace_back(st.get_int64(0), st.get_text(1));
  return rows;
}

Result<void> add_tag_usage(db::Connection& conn, const SweepScope& scope,
                           const std::set<std::int64_t>& tag_ids,
                           std::map<std::int64_t, std::int64_t>& usage) {
  // Without tags there is nothing to count, and no query is run.
  if (tag_ids.empty()) return ok();
  std::string sql =
      "SELECT tag_id, COUNT(*) FROM image_tags\n"
      "             WHERE tag_id IN (";
  // Three tags give "?,?,?", one placeholder for each id bound below, starting at 1.
  for (std::size_t i = 0; i < tag_ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")" + scope.pictures("image_id") + " GROUP BY tag_id";
  auto st = VARNICA_TRY(conn.prepare(sql));
  int index = 0;
  // A tag without links in the scope produces no group, so it gets no new entry in `usage`;
  // callers must read an absent tag as zero.
  for (const std::int64_t tag : tag_ids) st.bind(++index, tag);
  while (VARNICA_TRY(st.step())) usage[st.get_int64(0)] += st.get_int64(1);
  return ok();
}

// Looks across all folders of the main database, hence a connection instead of a store. DISTINCT
// is needed because one folder can hold several files of the same picture.
Result<std::vector<std::int64_t>> folders_holding(db::Connection& main, std::int64_t image_id) {
  auto st = VARNICA_TRY(
      main.prepare("SELECT DISTINCT watch_directory_id FROM image_files WHERE image_id = ?1 AND "
                   "watch_directory_id IS NOT NULL ORDER BY watch_directory_id"));
  st.bind(1, image_id);
  std::vector<std::int64_t> ids;
  while (VARNICA_TRY(st.step())) ids.push_back(st.get_int64(0));
  return ids;
}

Result<std::int64_t> tagged_picture_count(db::Connection& conn, const SweepScope& scope) {
  // DISTINCT counts a picture with several tags once. COUNT gives a row even when nothing matches,
  // so an empty scope is 0, and a result without a value is treated as an error.
  const auto n = VARNICA_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(DISTINCT image_id) FROM image_tags WHERE 1" + scope.pictures("image_id")));
  if (!n) return db::no_rows_error();
  return *n;
}

}  // namespace varnica::services::folder_store
