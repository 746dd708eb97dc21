#include "services/images/lookup.hpp"

#include "services/video_preview/preview_frames.hpp"

#include <fmt/format.h>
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

AppResult<access::VisibleDirectories> visible_directories(db::Library& library,
                                                          const Viewer& viewer) {
  if (viewer.zone == access::ClientZone::Localhost && !viewer.family_locked)
    return access::VisibleDirectories{};
  auto main = VARNICA_TRY(library.pool->get());
  return viewer.visible_directories(*main);
}

bool is_visible(const access::VisibleDirectories& visible, std::int64_t directory_id) {
  return !visible || visible->contains(directory_id);
}

bool main_image_visible(db::Connection& main, std::int64_t image_id,
                        const access::VisibleDirectories& visible) {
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

AppResult<db::PooledConnection> open_image_db(db::Library& library, std::int64_t directory_id,
                                              std::int64_t image_id, AppError missing) {
  if (db::directory_db_exists(library.directory_dbs.directories_dir(), directory_id))
    return open_directory_db(library, directory_id, std::move(missing));
  auto main = VARNICA_TRY(library.pool->get());
  if (!VARNICA_TRY(main->query_value<std::int64_t>("SELECT 1 FROM watch_directories WHERE id = ?1",
                                                   directory_id)))
    return missing;
  if (!VARNICA_TRY(main->query_value<std::int64_t>(
          "SELECT 1 FROM image_files WHERE image_id = ?1 AND watch_directory_id = ?2", image_id,
          directory_id)))
    return AppError::not_found(std::string(kImageNotFound));
  return main;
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

std::optional<std::string> existing_file_path(db::Library& library, std::int64_t directory_id,
                                              std::int64_t image_id) {
  auto conn = open_image_db(library, directory_id, image_id,
                            AppError::not_found(std::string(kDirectoryNotFound)));
  if (!conn) return std::nullopt;
  auto paths = image_file_paths(**conn, image_id, FilePaths::Existing);
  if (!paths || paths->empty()) return std::nullopt;
  return paths->front();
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
                                          const access::VisibleDirectories& visible) {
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

nlohmann::json batch_errors_json(const std::vector<BatchError>& errors) {
  using nlohmann::json;
  json out = json::array();
  for (const auto& [ref, text] : errors) {
    json entry = {{"error", text}, {"id", ref.image_id}};
    if (ref.addressed) {
      entry["library_id"] = ref.library_id ? json(*ref.library_id) : json(nullptr);
      entry["directory_id"] = ref.directory_id ? json(*ref.directory_id) : json(nullptr);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

AppError several_directories_error(std::int64_t image_id) {
  return AppError::bad_request(
      fmt::format("Image id {} names images in several directories", image_id));
}

AppResult<BareIdHolders> bare_id_holders(db::Library& library, std::int64_t image_id,
                                         db::Connection* main) {
  BareIdHolders holders;
  holders.directories = directories_holding_image(library.directory_dbs, image_id);
  if (holders.directories.size() > 1) return holders;  // ambiguous whatever the main one holds
  std::optional<db::PooledConnection> own;
  if (!main) main = &own.emplace(VARNICA_TRY(library.pool->get())).get();
  auto row = main->query_value<std::int64_t>("SELECT 1 FROM images WHERE id = ?1", image_id);
  holders.in_main = row && *row;
  return holders;
}

AppResult<ImageRef> place_bare_id(db::Library& library, std::int64_t image_id) {
  const BareIdHolders holders = VARNICA_TRY(bare_id_holders(library, image_id));
  if (holders.count() > 1) return several_directories_error(image_id);
  ImageRef ref;
  ref.image_id = image_id;
  if (!holders.directories.empty()) ref.directory_id = holders.directories.front();
  return ref;
}

AppResult<std::vector<ImageRef>> place_bare_ids(db::Library& library,
                                                const std::vector<std::int64_t>& ids) {
  std::vector<ImageRef> refs;
  refs.reserve(ids.size());
  for (const std::int64_t id : ids) refs.push_back(VARNICA_TRY(place_bare_id(library, id)));
  return refs;
}

std::shared_ptr<db::Library> named_library(const db::LibraryRegistry& libraries,
                                           const std::optional<std::string>& library_id) {
  return library_id ? libraries.get_library(*library_id) : libraries.primary();
}

AppResult<const LibraryResolver::Open*> LibraryResolver::open(
    const std::optional<std::string>& library_id) {
  auto library = named_library(libraries_, library_id);
  if (!library) return AppError::not_found(db::library_not_found_message(*library_id));
  for (const Open& known : open_) {
    if (known.library == library) return &known;
  }
  auto visible = VARNICA_TRY(visible_directories(*library, viewer_));
  open_.push_back(Open{std::move(library), std::move(visible)});
  return &open_.back();
}

AppResult<db::PooledConnection> open_ref_db(const LibraryResolver::Open& open,
                                            const ImageRef& ref) {
  const AppError image_missing = AppError::not_found(std::string(kImageNotFound));
  if (!ref.directory_id) {
    auto main = VARNICA_TRY(open.library->pool->get());
    if (!main_image_visible(*main, ref.image_id, open.visible)) return image_missing;
    return main;
  }
  const AppError missing =
      ref.addressed ? AppError::not_found(std::string(kDirectoryNotFound)) : image_missing;
  if (!is_visible(open.visible, *ref.directory_id)) return missing;
  return open_image_db(*open.library, *ref.directory_id, ref.image_id, missing);
}

}  // namespace varnica::services::images
