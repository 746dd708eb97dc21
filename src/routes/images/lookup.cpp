#include "routes/images/lookup.hpp"

#include "app/state.hpp"
#include "services/video_preview/preview_frames.hpp"

#include <sqlite3.h>

namespace varnica::routes::images {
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

http::Read<ImageQuery> read_image_query(const http::Request& request) {
  const http::QueryReader reader(request);
  ImageQuery q;
  auto library_id = reader.optional_text("library_id");
  if (!library_id) return library_id.error();
  auto directory_id = reader.optional_i64("directory_id");
  if (!directory_id) return directory_id.error();
  auto file_hash = reader.optional_text("file_hash");
  if (!file_hash) return file_hash.error();
  q.library_id = std::move(*library_id);
  q.directory_id = *directory_id;
  q.file_hash = std::move(*file_hash);
  return q;
}

http::Read<std::vector<std::int64_t>> read_image_ids(const http::JsonFields& body) {
  auto field = body.value("image_ids");
  if (!field) return field.error();
  const nlohmann::json& value = *field;
  if (!value.is_array()) {
    return http::json_shape_refusal("invalid type for `image_ids`: expected a sequence");
  }
  std::vector<std::int64_t> ids;
  for (const nlohmann::json& v : value) {
    if (!v.is_number_integer() ||
        (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
      return http::json_shape_refusal("invalid type for `image_ids` entry: expected i64");
    }
    ids.push_back(v.get<std::int64_t>());
  }
  return ids;
}

AppResult<ImageAddress> require_address(const ImageQuery& query, std::int64_t image_id) {
  if (!query.directory_id) return AppError::bad_request(std::string(kDirectoryIdRequired));
  if (!query.library_id) return AppError::bad_request(std::string(kLibraryIdRequired));
  return ImageAddress{*query.library_id, *query.directory_id, image_id};
}

AppResult<std::shared_ptr<db::Library>> resolve_library(app::AppState& state,
                                                        const std::optional<std::string>& id) {
  if (!id || *id == db::kPrimaryLibraryId) return state.libraries.primary();
  if (auto library = state.libraries.get_library(*id)) return library;
  return AppError::not_found(db::library_not_found_message(*id));
}

AppResult<server::VisibleDirectories> visible_directories(app::AppState& state,
                                                          db::Library& library,
                                                          std::string_view peer_ip) {
  const server::ClientZone zone = server::classify_client_zone(peer_ip);
  const bool locked = state.family_mode_locked.load();
  if (zone == server::ClientZone::Localhost && !locked) return server::VisibleDirectories{};
  auto main = VARNICA_TRY(library.pool->get());
  return server::visible_directory_ids(*main, zone, locked);
}

bool is_visible(const server::VisibleDirectories& visible, std::int64_t directory_id) {
  return !visible || visible->contains(directory_id);
}

AppResult<void> require_visible_directory(app::AppState& state, db::Library& library,
                                          std::string_view peer_ip, std::int64_t directory_id,
                                          AppError hidden) {
  const auto visible = VARNICA_TRY(visible_directories(state, library, peer_ip));
  if (!is_visible(visible, directory_id)) return hidden;
  return {};
}

http::Read<AddressedImage> read_visible_image(const http::Request& request, app::AppState& state) {
  auto image_id = http::path_i64(request, "image_id");
  if (!image_id) return image_id.error();
  auto query = read_image_query(request);
  if (!query) return query.error();
  const auto checked = [&]() -> AppResult<AddressedImage> {
    ImageAddress address = VARNICA_TRY(require_address(*query, *image_id));
    auto library = VARNICA_TRY(resolve_library(state, address.library_id));
    VARNICA_TRY_VOID(require_visible_directory(
        state, *library, request.peer_ip, address.directory_id,
        AppError::not_found(std::string(kDirectoryNotFound))));
    return AddressedImage{*query, std::move(address), std::move(library)};
  }();
  if (!checked) return http::app_error_response(checked.error());
  return *checked;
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
  auto conn = VARNICA_TRY(
      open_directory_db(library, directory_id, AppError::not_found(std::string(kDirectoryNotFound))));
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

}  // namespace varnica::routes::images
