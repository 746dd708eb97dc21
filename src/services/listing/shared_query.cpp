/*
 * Answers image lists from a library's main database. read_folder_infos tells which folders keep
 * their images in a database of their own, and own_database_ids turns that into the set that
 * directory_test shuts out. query_shared_db_keys finds the matching keys, and
 * build_shared_db_items turns the rows of a page into JSON. Both take the visible directories and
 * the own-database set and must be given the same ones, or an item could show a file the key query
 * did not count. Database errors are passed up to the caller.
 */
#include "services/listing/shared_query.hpp"

#include "core/utf8.hpp"
#include "db/read_snapshot.hpp"

#include "services/listing/sort.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <set>

namespace varnica::services::listing {
namespace {

// The file row chosen to stand for an image; directory_id is empty when that row belongs to no
// watched directory.
struct SharedFileInfo {
  FileLocation location;
  std::optional<std::int64_t> directory_id;
};

// "1,5,9": integers only, written into the SQL text.
std::string id_list(const std::unordered_set<std::int64_t>& ids) {
  std::string out;
  for (std::int64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// The directories that do not show both media kinds, with what they show, read as the
// directory list reads the switches.
AppResult<std::map<std::int64_t, MediaKinds>> switched_directories(db::Connection& conn) {
  std::map<std::int64_t, MediaKinds> switched;
  auto st = VARNICA_TRY(
      conn.prepare_cached("SELECT id, show_images, show_videos FROM watch_directories"));
  while (VARNICA_TRY(st.step())) {
    const MediaKinds kinds{st.get_int64(1) != 0, st.get_int64(2) != 0};
    // Directories showing both kinds are left out, so absence from the map means no restriction. A
    // row with show_images 1 and show_videos 0 is kept; one with 1 and 1 is not.
    if (!kinds.images || !kinds.videos) switched[st.get_int64(0)] = kinds;
  }
  return switched;
}

}  // namespace

AppResult<std::map<std::int64_t, FolderInfo>> read_folder_infos(
    db::Connection& main_db, const std::filesystem::path& directories_dir,
    std::optional<std::int64_t> only) {
  std::map<std::int64_t, FolderInfo> infos;
  // Folders whose storage column is null. They are settled after the block below, once its
  // statement has gone out of scope and the connection is free for further reads.
  std::vector<std::int64_t> unrecorded;
  {
    constexpr std::string_view kAll =
        "SELECT id, show_images, show_videos, name, storage FROM watch_directories";
    auto st = VARNICA_TRY(
        main_db.prepare_cached(only ? std::string(kAll) + " WHERE id = ?1" : std::string(kAll)));
    // The placeholder exists only in the text with the WHERE clause. An id that matches no row
    // gives an empty map, not an error.
    if (only) st.bind(1, *only);
    while (VARNICA_TRY(st.step())) {
      FolderInfo& info = infos[st.get_int64(0)];
      info.show_images = st.get_int64(1) != 0;
      info.show_videos = st.get_int64(2) != 0;
      info.name = st.get_opt_text(3);
      if (st.is_null(4)) {
        unrecorded.push_back(st.get_int64(0));
      } else {
        // Any text other than the main-database one counts as OwnDatabase.
        info.storage = st.get_text(4) == db::folder_storage_text(db::FolderStorage::MainDatabase)
                           ? db::FolderStorage::MainDatabase
                           : db::FolderStorage::OwnDatabase;
      }
    }
  }
  for (const std::int64_t id : unrecorded) {
    const auto storage = VARNICA_TRY(db::read_folder_storage(main_db, directories_dir, id));
    // When no storage can be determined, the entry stays and keeps the default of FolderInfo.
    if (storage) infos[id].storage = *storage;
  }
  return infos;
}

std::unordered_set<std::int64_t> own_database_ids(const std::map<std::int64_t, FolderInfo>& infos) {
  std::unordered_set<std::int64_t> own;
  for (const auto& [id, info] : infos) {
    if (info.storage == db::FolderStorage::OwnDatabase) own.insert(id);
  }
  return own;
}

// Builds SQL to append to an existing WHERE, hence the leading " AND". No directory set means no
// restriction, and with no own databases either the text is empty. With directories {3,5} and own
// databases {5}, the first test admits 3 and 5, the second removes 5, and only files of directory
// 3 pass.
std::string directory_test(const access::VisibleDirectories& directories,
                           const std::unordered_set<std::int64_t>& own_databases) {
  std::string test;
  if (directories) test = " AND watch_directory_id IN (" + id_list(*directories) + ")";
  // NULL NOT IN (...) is NULL in SQL and would drop the row, so files without a directory need the
  // IS NULL arm to stay in.
  if (!own_databases.empty())
    test += " AND (watch_directory_id IS NULL OR watch_directory_id NOT IN (" +
            id_list(own_databases) + "))";
  return test;
}

AppResult<std::shared_ptr<const DirectoryKeys>> query_shared_db_keys(
    db::Connection& conn, const ImageListQuery& q, std::int64_t limit,
    const access::VisibleDirectories& directories,
    const std::unordered_set<std::int64_t>& own_databases,
    std::chrono::system_clock::time_point now) {
  // An empty set is a viewer who may see no directory, unlike an absent set, which is
  // unrestricted. It is answered without touching the database.
  if (directories && directories->empty()) return std::make_shared<const DirectoryKeys>();
  FileRowScope files;
  files.rows = directory_test(directories, own_databases);
  files.directory_kinds = VARNICA_TRY(switched_directories(conn));
  const auto c = image_filter_conditions(q, files, VARNICA_TRY(resolve_query_tags(conn, q)), now);
  // No conditions here means an empty result, not an unfiltered one.
  if (!c) return std::make_shared<const DirectoryKeys>();
  return query_keys(conn, *c, files.rows, q.sort, limit, true);
}

AppResult<std::vector<nlohmann::json>> build_shared_db_items(
    db::Connection& conn, const std::vector<ImageListRow>& rows,
    const access::VisibleDirectories& directories,
    const std::unordered_set<std::int64_t>& own_databases, const std::string& library_id) {
  std::vector<nlohmann::json> items;
  if (rows.empty()) return items;
  std::vector<std::int64_t> ids;
  for (const ImageListRow& r : rows) ids.push_back(r.id);

  std::map<std::int64_t, SharedFileInfo> files;
  const std::string test = directory_test(directories, own_databases);
  // With no directory test, every file row is taken, missing and discarded ones included, so an
  // item can report such a status. With one, only present, undiscarded files in allowed
  // directories can represent an image.
  const std::string file_filter =
      test.empty() ? std::string()
                   : " AND file_status != 'missing' AND curation_discarded_at IS NULL" + test;
  VARNICA_TRY_VOID(for_each_id_batch(
      conn, ids,
      [&](std::size_t n) {
        return "SELECT image_id, original_path, file_status, watch_directory_id FROM image_files "
               "WHERE image_id IN (" +
               numbered_placeholders(n) + ")" + file_filter;
      },
      [&](db::Statement& f) {
        // SQLite columns can hold values of any type, so a row with unexpected ones is skipped
        // instead of being converted.
        if (f.column_type(0) != SQLITE_INTEGER || f.column_type(1) != SQLITE_TEXT ||
            f.column_type(2) != SQLITE_TEXT ||
            (f.column_type(3) != SQLITE_INTEGER && f.column_type(3) != SQLITE_NULL))
          return;
        // try_emplace keeps the first row read, so an image with several files still gets one
        // location.
        files.try_emplace(f.get_int64(0),
                          SharedFileInfo{{f.get_text(1), f.get_text(2)}, f.get_opt_int64(3)});
      }));

  // A restricted viewer's pictures that also have a file in a folder hidden from it: their
  // stored name and source may be that copy's.
  std::set<std::int64_t> hidden_copies;
  // For an unrestricted viewer the set stays empty and stored names are shown unchanged.
  if (directories) {
    VARNICA_TRY_VOID(for_each_id_batch(
        conn, ids,
        [&](std::size_t n) {
          // File status is not tested, so a missing or discarded copy counts too. A file without a
          // directory is treated as hidden.
          return "SELECT DISTINCT image_id FROM image_files WHERE image_id IN (" +
                 numbered_placeholders(n) +
                 ") AND (watch_directory_id IS NULL OR watch_directory_id NOT IN (" +
                 id_list(*directories) + "))";
        },
        [&](db::Statement& f) {
          if (f.column_type(0) == SQLITE_INTEGER) hidden_copies.insert(f.get_int64(0));
        }));
  }

  // The main database holds both the tag links and the tag names.
  const TagLabels labels = VARNICA_TRY(load_tag_labels(conn, conn, ids));

  // Collecting into a set asks for each directory once, however many images of the page share it.
  std::set<std::int64_t> directory_ids;
  for (const auto& [id, info] : files) {
    if (info.directory_id) directory_ids.insert(*info.directory_id);
  }
  std::map<std::int64_t, std::string> directory_names;
  VARNICA_TRY_VOID(for_each_id_batch(
      conn, std::vector<std::int64_t>(directory_ids.begin(), directory_ids.end()),
      [](std::size_t n) {
        return "SELECT id, COALESCE(name, path) FROM watch_directories WHERE id IN (" +
               numbered_placeholders(n) + ")";
      },
      [&](db::Statement& w) {
        // A directory with neither name nor path yields NULL, is skipped here and ends up with a
        // null directory_name.
        if (w.column_type(0) != SQLITE_INTEGER || w.column_type(1) != SQLITE_TEXT) return;
        directory_names[w.get_int64(0)] = w.get_text(1);
      }));

  for (const ImageListRow& r : rows) {
    nlohmann::json item = image_columns_json(r);
    const auto file = files.find(r.id);
    const SharedFileInfo* info = file != files.end() ? &file->second : nullptr;
    set_file_keys(item, info ? &info->location : nullptr);
    // A restricted viewer sees such a picture through its visible file alone.
    if (info && hidden_copies.contains(r.id)) {
      // Replaces two values image_columns_json has just set, so it must run after it. A visible
      // file /a/b/c.jpg gives the name "c.jpg" and the source "/a/b".
      const std::filesystem::path shown(info->location.original_path);
      const std::string name = shown.filename().string();
      // File names can be arbitrary bytes, and nlohmann::json by default throws when it serializes
      // invalid UTF-8. A bad name therefore becomes empty, and a bad folder path is converted by
      // utf8_lossy.
      item["original_filename"] = is_valid_utf8(name) ? name : "";
      item["import_source"] = utf8_lossy(shown.parent_path().string());
    }
    // The key stays null even when the directory is known; the directory appears through its name
    // and in the URLs. These items also carry no file_modified_at.
    item["directory_id"] = nullptr;
    nlohmann::json name;
    if (info && info->directory_id) {
      const auto it = directory_names.find(*info->directory_id);
      if (it != directory_names.end()) name = it->second;
    }
    item["directory_name"] = std::move(name);
    item["library_id"] = library_id;
    item["tags"] = tags_json(labels, r.id);
    // The URLs name the image by its library and the directory of its file row, which the
    // serving routes read from this database.
    const auto directory = info ? info->directory_id : std::nullopt;
    item["thumbnail_url"] = main_image_thumbnail_url(r.id, directory, library_id, r.file_hash);
    item["url"] = main_image_file_url(r.id, directory, library_id, r.file_hash);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace varnica::services::listing
