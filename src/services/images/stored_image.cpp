#include "services/images/stored_image.hpp"

#include <sqlite3.h>

namespace varnica::services::images {
namespace {

constexpr std::string_view kInDirectory =
    " AND EXISTS (SELECT 1 FROM image_files WHERE image_id = ?1 AND watch_directory_id = ?2)";

}  // namespace

AppResult<StoredImage> locate_stored_image(db::Library& library,
                                           std::optional<std::int64_t> directory_id,
                                           std::int64_t image_id,
                                           const access::VisibleDirectories& visible) {
  const AppError no_directory = AppError::not_found(std::string(kDirectoryNotFound));
  const auto& dir = library.directory_dbs.directories_dir();
  if (directory_id) {
    if (!is_visible(visible, *directory_id)) return no_directory;
    if (db::directory_db_exists(dir, *directory_id)) {
      return StoredImage{false, directory_id, image_id};
    }
    auto main = VARNICA_TRY(library.pool->get());
    const auto watched = VARNICA_TRY(main->query_value<std::int64_t>(
        "SELECT 1 FROM watch_directories WHERE id = ?1", *directory_id));
    if (!watched) return no_directory;
    return StoredImage{true, directory_id, image_id};
  }
  // Without a directory only a library that keeps every image in its main database names
  // one image by its id.
  if (!db::list_directory_db_ids(dir).empty()) {
    return AppError::bad_request("directory_id is required");
  }
  auto main = VARNICA_TRY(library.pool->get());
  if (!main_image_visible(*main, image_id, visible)) {
    return AppError::not_found(std::string(kImageNotFound));
  }
  return StoredImage{true, std::nullopt, image_id};
}

AppResult<db::PooledConnection> open_stored_db(db::Library& library, const StoredImage& image) {
  if (image.in_main) return VARNICA_TRY(library.pool->get());
  return open_directory_db(library, *image.directory_id,
                           AppError::not_found(std::string(kDirectoryNotFound)));
}

AppResult<std::string> stored_file_hash(db::Connection& conn, const StoredImage& image) {
  const bool scoped = image.in_main && image.directory_id;
  auto st = VARNICA_TRY(conn.prepare("SELECT file_hash FROM images WHERE id = ?1" +
                                     std::string(scoped ? kInDirectory : "")));
  st.bind(1, image.image_id);
  if (scoped) st.bind(2, *image.directory_id);
  if (!VARNICA_TRY(st.step())) return AppError::not_found(std::string(kImageNotFound));
  if (st.column_type(0) != SQLITE_TEXT) {
    return AppError::internal("Database error: file_hash of image " +
                              std::to_string(image.image_id) + " is not text");
  }
  return st.get_text(0);
}

Result<std::vector<std::string>> stored_file_paths(db::Connection& conn, const StoredImage& image,
                                                   FilePaths which) {
  if (!image.in_main) return image_file_paths(conn, image.image_id, which);
  std::string sql = "SELECT original_path FROM image_files WHERE image_id = ?1";
  if (which != FilePaths::All) sql += " AND file_exists = 1";
  if (which == FilePaths::ExistingAndKept) sql += " AND curation_discarded_at IS NULL";
  if (image.directory_id) sql += " AND watch_directory_id = ?2";
  sql += " ORDER BY id";
  auto st = VARNICA_TRY(conn.prepare(sql));
  st.bind(1, image.image_id);
  if (image.directory_id) st.bind(2, *image.directory_id);
  std::vector<std::string> paths;
  while (VARNICA_TRY(st.step())) {
    if (st.column_type(0) != SQLITE_TEXT) return Error::database("original_path is not text");
    paths.push_back(st.get_text(0));
  }
  return paths;
}

}  // namespace varnica::services::images
