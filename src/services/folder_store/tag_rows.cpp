/*
 * Gives background tasks their queries over a folder's pictures: which files can be read, which
 * pictures still need work, and how often tags are used. The work-list queries share one reader
 * that expects an image id and a path in that order. Column updates go through one builder, with
 * or without the folder's scope. Tag counting builds its SQL in one helper and binds it in
 * another, so the parameter numbering of both must stay in step.
 */
#include "services/folder_store/tag_rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace varnica::services::folder_store {
namespace {

// The (id, path) rows of `st`; rows of other types are passed over.
Result<std::vector<PictureFile>> picture_files(db::Statement& st) {
  // Takes a statement with its parameters already bound and not yet stepped. The type test also
  // drops a NULL path, which MIN over NULL paths can produce.
  std::vector<PictureFile> rows;
  while (VARNICA_TRY(st.step())) {
    if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT) continue;
    rows.push_back({st.get_int64(0), st.get_text(1)});
  }
  return rows;
}

// " AND <column> IN (?k, ...)" over `count` parameters from `first` on; "" for none.
std::string in_parameters(std::string_view column, std::size_t count, int first) {
  // An empty filter means no restriction, whereas an empty IN () would match nothing.
  if (count == 0) return {};
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    // For it.tag_id with count 2 and first 3 the result is " AND it.tag_id IN (?3, ?4)".
    list += fmt::format("{}?{}", i == 0 ? "" : ", ", first + static_cast<int>(i));
  }
  return fmt::format(" AND {} IN ({})", column, list);
}

// Runs the grouped (tag id, count) statement `sql`, bound with the filter's tag ids then its
// ratings, and adds its rows to `counts` once all are read.
Result<void> add_tag_counts(db::Connection& conn, const std::string& sql,
                            const TagCountFilter& filter, TagCounts& counts) {
  auto st = VARNICA_TRY(conn.prepare(sql));
  // SQLite parameters start at 1, hence the increment before use. Tags come before ratings, as
  // tag_count_sql numbers them: two tags and one rating take ?1, ?2 and ?3.
  int index = 0;
  for (const std::int64_t id : filter.tag_ids) st.bind(++index, id);
  for (const std::string_view rating : filter.ratings) st.bind(++index, rating);
  // Collected apart from `counts` so that a step failing halfway adds nothing; a folder reported
  // as skipped must not leave part of its numbers behind.
  TagCounts read;
  while (VARNICA_TRY(st.step())) {
    if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_INTEGER) continue;
    read[st.get_int64(0)] += st.get_int64(1);
  }
  for (const auto& [id, n] : read) counts[id] += n;
  return ok();
}

// The grouped count of the filter's links, limited further by `scope` (a condition on it.).
std::string tag_count_sql(const TagCountFilter& filter, std::string_view scope) {
  const int ratings_from = static_cast<int>(filter.tag_ids.size()) + 1;
  // WHERE 1 is always true and lets every optional part begin with AND. The join supplies the
  // rating and drops links whose picture row is missing.
  return fmt::format(
      "SELECT it.tag_id, COUNT(DISTINCT it.image_id) FROM image_tags it "
      "INNER JOIN images i ON i.id = it.image_id WHERE 1{}{}{} GROUP BY it.tag_id",
      in_parameters("it.tag_id", filter.tag_ids.size(), 1),
      in_parameters("i.rating", filter.ratings.size(), ratings_from), scope);
}

// Sets the columns of the picture `image_id` within `scope` in one statement; whether a row
// changed.
Result<bool> update_image(db::Connection& conn, std::int64_t image_id,
                          const std::vector<ColumnAssignment>& columns, std::string_view scope) {
  // Without columns the SET clause would be empty, which is not valid SQL.
  if (columns.empty()) return false;
  std::string assignments;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Column names go into the SQL text and values are bound. Two columns a and b give "a = ?1, b
    // = ?2", and the image id then takes ?3.
    assignments += fmt::format("{}{} = ?{}", i == 0 ? "" : ", ", columns[i].first, i + 1);
  }
  const int id_index = static_cast<int>(columns.size()) + 1;
  auto st = VARNICA_TRY(conn.prepare(
      fmt::format("UPDATE images SET {} WHERE id = ?{}{}", assignments, id_index, scope)));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // The visit selects the bind overload for the type held, nullptr included.
    std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, columns[i].second);
  }
  st.bind(id_index, image_id);
  VARNICA_TRY_VOID(st.run());
  // changes() reports on the latest statement of the connection, so nothing may run between it and
  // the update. SQLite counts a matched row even if its values stay the same.
  return conn.changes() > 0;
}

}  // namespace

std::optional<std::string> first_existing_file_path(db::Library& library, std::int64_t directory_id,
                                                    std::int64_t image_id) {
  auto store = FolderStore::open(library, directory_id);
  // A store that cannot be opened, a failed read and an empty list all give nullopt, so the caller
  // cannot tell them apart.
  if (!store) return std::nullopt;
  auto paths = store->file_paths(image_id, FilePaths::Existing);
  if (!paths || paths->empty()) return std::nullopt;
  return paths->front();
}

Result<std::vector<std::string>> available_file_paths(FolderStore& store, std::int64_t image_id) {
  // COALESCE keeps rows whose status is NULL: comparing NULL with != yields NULL, and the row
  // would be lost.
  auto st = VARNICA_TRY(store.conn().prepare(
      "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 AND "
      "curation_discarded_at IS NULL AND COALESCE(file_status, '') != 'drive_offline'" +
      store.files_scope() + " ORDER BY id"));
  st.bind(1, image_id);
  std::vector<std::string> paths;
  while (VARNICA_TRY(st.step())) {
    if (st.column_type(0) == SQLITE_TEXT) paths.push_back(st.get_text(0));
  }
  return paths;
}

// The left join with it.image_id IS NULL leaves just the pictures without a tag link. LIKE ignores
// ASCII case by default, so .MP4 is left out too. The limit counts file rows: a picture with three
// of them can use up three places. No order is set, so which rows come first is not fixed.
Result<std::vector<PictureFile>> untagged_pictures(FolderStore& store, std::int64_t limit) {
  // The extensions are those of is_video_file.
  auto st = VARNICA_TRY(store.conn().prepare(
      "SELECT i.id, f.original_path FROM images i LEFT JOIN image_tags it ON i.id = it.image_id "
      "JOIN image_files f ON i.id = f.image_id WHERE it.image_id IS NULL AND f.file_exists = 1 "
      "AND COALESCE(f.file_status, '') != 'drive_offline' AND NOT (f.original_path LIKE '%.mp4' "
      "OR f.original_path LIKE '%.mov' OR f.original_path LIKE '%.avi' OR f.original_path LIKE "
      "'%.mkv' OR f.original_path LIKE '%.webm')" +
      store.files_scope("f.") + " LIMIT ?1"));
  st.bind(1, limit);
  return picture_files(st);
}

Result<std::vector<PictureFile>> unanalysed_pictures(FolderStore& store) {
  // The path is a bare column beside GROUP BY, for which SQLite takes the value of some row of the
  // group, so do not rely on which file is given.
  auto st = VARNICA_TRY(store.conn().prepare(
      "SELECT i.id, f.original_path FROM images i JOIN image_files f ON f.image_id = i.id "
      "WHERE i.age_detection_data IS NULL AND f.file_exists = 1 AND "
      "COALESCE(f.file_status, '') != 'drive_offline'" +
      store.files_scope("f.") + " GROUP BY i.id"));
  return picture_files(st);
}

Result<std::vector<PictureFile>> unread_metadata_pictures(FolderStore& store,
                                                          std::int64_t up_to_id) {
  // Here a NULL status leaves the row out, unlike in the two queries above, because it must equal
  // 'available'. The bound is inclusive, and pictures with higher ids are not returned.
  auto st = VARNICA_TRY(store.conn().prepare(
      "SELECT i.id, MIN(f.original_path) FROM images i JOIN image_files f ON f.image_id = i.id "
      "WHERE i.metadata_read = 0 AND i.id <= ?1 AND f.file_exists = 1 AND "
      "f.file_status = 'available'" +
      store.files_scope("f.") + " GROUP BY i.id"));
  st.bind(1, up_to_id);
  return picture_files(st);
}

Result<bool> set_image_columns(FolderStore& store, std::int64_t image_id,
                               const std::vector<ColumnAssignment>& columns) {
  // The scope turns an id outside the folder into a result of false instead of a change to another
  // folder's picture.
  return update_image(store.conn(), image_id, columns, store.images_scope());
}

Result<bool> set_main_image_columns(db::Connection& main, std::int64_t image_id,
                                    const std::vector<ColumnAssignment>& columns) {
  return update_image(main, image_id, columns, "");
}

AppResult<void> count_tag_links(db::Library& library, db::Connection& main,
                                const std::vector<FolderEntry>& folders,
                                const TagCountFilter& filter, TagCounts& counts,
                                const SkippedFolder& skipped) {
  const auto skip = [&](std::int64_t id) {
    // Calling an empty std::function throws, so the callback is tested first.
    if (skipped) skipped(id);
  };
  std::string in_main;  // counted together, so a picture two of them hold counts once
  for (const FolderEntry& folder : folders) {
    if (folder.storage == db::FolderStorage::MainDatabase) {
      in_main += (in_main.empty() ? "" : ",") + std::to_string(folder.id);
      continue;
    }
    auto store = FolderStore::open_as(library, folder.id, folder.storage);
    // A folder with its own database needs no scope. Either failure leads to skip, and the loop
    // goes on with the other folders.
    if (!store || !add_tag_counts(store->conn(), tag_count_sql(filter, ""), filter, counts)) {
      skip(folder.id);
    }
  }
  // Without such folders there is nothing to ask the main database.
  if (in_main.empty()) return {};
  // If folders 3 and 7 both hold a picture with tag 5, this single query counts it once. Two
  // folders with their own databases would each add 1.
  const std::string scope =
      " AND it.image_id IN (SELECT image_id FROM image_files WHERE watch_directory_id IN (" +
      in_main + "))";
  VARNICA_TRY_VOID(add_tag_counts(main, tag_count_sql(filter, scope), filter, counts));
  return {};
}

}  // namespace varnica::services::folder_store
