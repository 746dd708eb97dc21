#include "services/images/lookup.hpp"

#include "services/video_preview/preview_frames.hpp"

#include <sqlite3.h>

#include <filesystem>

namespace varnica::services::images {
namespace {

constexpr std::string_view kAllPaths = "SELECT original_path FROM image_files WHERE image_id = ?1";
constexpr std::string_view kExistingPaths =
    "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 ORDER BY id";
constexpr std::string_view kExistingKeptPaths =
    "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 AND "
    "curation_discarded_at IS NULL ORDER BY id";

bool names_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

AppResult<server::VisibleDirectories> visible_directories(db::Library& library,
                                                          const Viewer& viewer) {
  if (viewer.zone == server::ClientZone::Localhost && !viewer.family_locked)
    return server::VisibleDirectories{};
  auto main = VARNICA_TRY(library.pool->get());
  return viewer.visible_directories(*main);
}

bool is_visible(const server::VisibleDirectories& visible, std::int64_t directory_id) {
  return !visible || visible->contains(directory_id);
}

bool main_image_visible(db::Connection& main, std::int64_t image_id,
                        const server::VisibleDirectories& visible) {
  if (!visible) return true;
  auto st = main.prepare("SELECT watch_directory_id FROM image_files WHERE image_id = ?1");
  if (!st) return false;
  st->bind(1, image_id);
  while (true) {
    auto row = st->step();
    if (!row || !*row) return false;
    if (st->column_type(0) == SQLITE_INTEGER && visible->contains(st->get_int64(0))) return true;
  }
}

AppResult<db::PooledConnection> open_directory_db(db::Library& library, std::int64_t directory_id,
                                                  AppError missing) {
  auto pool = library.directory_dbs.get_existing_directory_pool(directory_id);
  if (!pool) return AppError::internal(pool.error().message);
  if (!*pool) return missing;
  return VARNICA_TRY((*pool)->get());
}

AppResult<std::string> current_image_file_hash(db::Library& library, std::int64_t directory_id,
                                               std::int64_t image_id) {
  auto conn = VARNICA_TRY(open_directory_db(library, directory_id,
                                            AppError::not_found(std::string(kDirectoryNotFound))));
  auto st = VARNICA_TRY(conn->prepare("SELECT file_hash FROM images WHERE id = ?1"));
  st.bind(1, image_id);
  if (!VARNICA_TRY(st.step())) return AppError::not_found(std::string(kImageNotFound));
  if (st.column_type(0) != SQLITE_TEXT) {
    return AppError::internal("Database error: file_hash of image " + std::to_string(image_id) +
                              " is not text");
  }
  return st.get_text(0);
}

Result<std::string> image_filename(db::Connection& conn, std::int64_t image_id) {
  auto st = VARNICA_TRY(conn.prepare("SELECT filename FROM images WHERE id = ?1"));
  st.bind(1, image_id);
  if (!VARNICA_TRY(st.step())) return db::no_rows_error();
  if (st.column_type(0) != SQLITE_TEXT) return Error::database("filename is not text");
  return st.get_text(0);
}

Result<std::vector<std::string>> image_file_paths(db::Connection& conn, std::int64_t image_id,
                                                  FilePaths which) {
  const std::string_view sql = which == FilePaths::All        ? kAllPaths
                               : which == FilePaths::Existing ? kExistingPaths
                                                              : kExistingKeptPaths;
  auto st = VARNICA_TRY(conn.prepare(sql));
  st.bind(1, image_id);
  std::vector<std::string> paths;
  while (VARNICA_TRY(st.step())) {
    if (st.column_type(0) != SQLITE_TEXT) return Error::database("original_path is not text");
    paths.push_back(st.get_text(0));
  }
  return paths;
}

std::optional<std::string> find_path_matching_hash(const std::vector<std::string>& candidates,
                                                   std::string_view file_hash) {
  for (const std::string& candidate : candidates) {
    if (!names_regular_file(candidate)) continue;
    if (services::video_preview::file_matches_hash(candidate, file_hash)) return candidate;
  }
  return std::nullopt;
}

AppResult<bool> file_hash_in_use(db::Library& library, std::string_view file_hash,
                                 std::optional<std::pair<std::int64_t, std::int64_t>> exclude) {
  auto& cache = library.directory_dbs;
  for (const std::int64_t id : db::list_directory_db_ids(cache.directories_dir())) {
    auto pool = cache.get_existing_directory_pool(id);
    if (!pool) return AppError::internal(pool.error().message);
    if (!*pool) continue;  // deleted since the listing
    auto conn = VARNICA_TRY((*pool)->get());
    Result<std::optional<std::int64_t>> row =
        exclude && exclude->first == id
            ? conn->query_value<std::int64_t>(
                  "SELECT 1 FROM images WHERE file_hash = ?1 AND id != ?2 LIMIT 1", file_hash,
                  exclude->second)
            : conn->query_value<std::int64_t>("SELECT 1 FROM images WHERE file_hash = ?1 LIMIT 1",
                                              file_hash);
    if (row && *row) return true;
  }
  return false;
}

namespace {

bool directory_holds_image(db::DirectoryDbCache& cache, std::int64_t directory_id,
                           std::int64_t image_id) {
  auto pool = cache.get_existing_directory_pool(directory_id);
  if (!pool || !*pool) return false;
  auto conn = (*pool)->get();
  if (!conn) return false;
  auto row =
      (*conn)->query_value<std::int64_t>("SELECT id FROM images WHERE id = ?1 LIMIT 1", image_id);
  return row && *row;
}

}  // namespace

std::vector<std::int64_t> directories_holding_image(db::DirectoryDbCache& cache,
                                                    std::int64_t image_id) {
  std::vector<std::int64_t> out;
  for (const std::int64_t id : db::list_directory_db_ids(cache.directories_dir())) {
    if (directory_holds_image(cache, id, image_id)) out.push_back(id);
  }
  return out;
}

ImageDirectorySearch find_image_directory(db::DirectoryDbCache& cache, std::int64_t image_id,
                                          const server::VisibleDirectories& visible) {
  ImageDirectorySearch search;
  for (const std::int64_t id : db::list_directory_db_ids(cache.directories_dir())) {
    if (!directory_holds_image(cache, id, image_id)) continue;
    search.held = true;
    if (is_visible(visible, id)) {
      search.directory_id = id;
      return search;
    }
  }
  return search;
}

}  // namespace varnica::services::images
