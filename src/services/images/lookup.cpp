/*
 * Turns an image reference into the database that holds its row, applying the caller's folder
 * visibility on the way. A bare id is placed first: the folders' own databases are probed, then
 * the main one, and an id with more than one holder is refused. The reference then goes, together
 * with a library and visible set that the resolver has opened, to either a connection or a store.
 * A reference without a directory stands for the main database, where visibility is decided by the
 * picture's file rows instead of by one folder id.
 */
#include "services/images/lookup.hpp"

#include "services/video_preview/preview_frames.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <filesystem>

namespace varnica::services::images {
namespace {

namespace fstore = services::folder_store;

bool names_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

AppResult<access::VisibleDirectories> visible_directories(db::Library& library,
                                                          const Viewer& viewer) {
  // An unlocked local viewer is unrestricted, so the empty optional is returned without taking a
  // connection from the pool.
  if (viewer.zone == access::ClientZone::Localhost && !viewer.family_locked)
    return access::VisibleDirectories{};
  auto main = VARNICA_TRY(library.pool->get());
  return viewer.visible_directories(*main);
}

bool is_visible(const access::VisibleDirectories& visible, std::int64_t directory_id) {
  // No set means no restriction, while a set that is present but empty hides every folder; the two
  // must not be confused.
  return !visible || visible->contains(directory_id);
}

bool main_image_visible(db::Connection& main, std::int64_t image_id,
                        const access::VisibleDirectories& visible) {
  // An unrestricted caller passes without a query, so true here does not prove that the image
  // exists.
  if (!visible) return true;
  auto st = main.prepare("SELECT watch_directory_id FROM image_files WHERE image_id = ?1");
  if (!st) return false;
  st->bind(1, image_id);
  while (true) {
    auto row = st->step();
    // A failed step and the end of the rows both answer no, so a read error hides the picture
    // rather than showing it.
    if (!row || !*row) return false;
    // One visible file row is enough: with files in folders 3 and 8 and only 8 visible, the row
    // for 3 is passed over and the row for 8 answers yes. A row whose folder is NULL never counts.
    if (st->column_type(0) == SQLITE_INTEGER && visible->contains(st->get_int64(0))) return true;
  }
}

AppResult<db::PooledConnection> open_image_db(db::Library& library, std::int64_t directory_id,
                                              std::int64_t image_id, AppError missing) {
  auto main = VARNICA_TRY(library.pool->get());
  const auto storage = VARNICA_TRY(
      db::read_folder_storage(*main, library.directory_dbs.directories_dir(), directory_id));
  if (!storage) return missing;
  if (*storage == db::FolderStorage::MainDatabase) {
    // The main database can hold pictures of several folders, so an id found there says nothing
    // about the folder asked for; a file row linking the two is required.
    if (!VARNICA_TRY(fstore::folder_has_file_of(*main, directory_id, image_id))) {
      return AppError::not_found(std::string(kImageNotFound));
    }
    return main;
  }
  auto pool = library.directory_dbs.get_directory_pool(directory_id);
  if (!pool) return AppError::internal(pool.error().message);
  return VARNICA_TRY((*pool)->get());
}

std::optional<std::string> existing_file_path(db::Library& library, std::int64_t directory_id,
                                              std::int64_t image_id) {
  auto store = fstore::FolderStore::open(library, directory_id);
  if (!store) return std::nullopt;
  auto paths = store->file_paths(image_id, FilePaths::Existing);
  if (!paths || paths->empty()) return std::nullopt;
  return paths->front();
}

std::optional<std::string> find_path_matching_hash(const std::vector<std::string>& candidates,
                                                   std::string_view file_hash) {
  for (const std::string& candidate : candidates) {
    // The cheap file test comes first, so content is hashed only for paths that exist as regular
    // files.
    if (!names_regular_file(candidate)) continue;
    if (services::video_preview::file_matches_hash(candidate, file_hash)) return candidate;
  }
  return std::nullopt;
}

nlohmann::json batch_errors_json(const std::vector<BatchError>& errors) {
  using nlohmann::json;
  json out = json::array();
  for (const auto& [ref, text] : errors) {
    json entry = {{"error", text}, {"id", ref.image_id}};
    // An addressed entry carries both keys even when a part was absent, written as null, so the
    // address is repeated in full.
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
  for (const fstore::FolderEntry& folder : VARNICA_TRY(fstore::list_folders(library))) {
    // Folders kept in the main database are left out here, since one query at the end covers them
    // all.
    if (folder.storage != db::FolderStorage::OwnDatabase) continue;
    auto store = fstore::FolderStore::open_as(library, folder.id, folder.storage);
    if (!store) continue;
    // A store that fails to answer is treated like one without the id, so a single broken folder
    // does not block the lookup.
    if (auto held = store->holds_image(image_id); held && *held) {
      holders.directories.push_back(folder.id);
    }
    // Two holders already make count() exceed 1, so in_main may stay false here without changing
    // the verdict.
    if (holders.directories.size() > 1) return holders;  // ambiguous whatever else holds it
  }
  // Declared outside the condition so that a connection taken here outlives the query that uses it
  // through `main`. It is taken only after the folder loop, and not at all when the caller passed
  // one.
  std::optional<db::PooledConnection> own;
  if (!main) main = &own.emplace(VARNICA_TRY(library.pool->get())).get();
  auto row = main->query_value<std::int64_t>("SELECT 1 FROM images WHERE id = ?1", image_id);
  holders.in_main = row && *row;
  return holders;
}

AppResult<ImageRef> place_bare_id(db::Library& library, std::int64_t image_id) {
  const BareIdHolders holders = VARNICA_TRY(bare_id_holders(library, image_id));
  // One folder plus the main database is ambiguous too: directories {7} with in_main set gives a
  // count of 2.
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
  // Matches on the library object, not on the id text, so "primary" and the primary's uuid share
  // one entry and its visible set is read once. That set stays as first read for the resolver's
  // lifetime.
  for (const Open& known : open_) {
    if (known.library == library) return &known;
  }
  auto visible = VARNICA_TRY(visible_directories(*library, viewer_));
  open_.push_back(Open{std::move(library), std::move(visible)});
  return &open_.back();
}

AppResult<db::PooledConnection> open_ref_db(const LibraryResolver::Open& open,
                                            const ImageRef& ref) {
  // Hidden and absent pictures get the same error, so the answer does not reveal that a hidden one
  // exists.
  const AppError image_missing = AppError::not_found(std::string(kImageNotFound));
  if (!ref.directory_id) {
    auto main = VARNICA_TRY(open.library->pool->get());
    if (!main_image_visible(*main, ref.image_id, open.visible)) return image_missing;
    return main;
  }
  // A client that named a directory is told about the directory; for a bare id the directory was
  // found by placing it, so the error speaks only of the image.
  const AppError missing =
      ref.addressed ? AppError::not_found(std::string(kDirectoryNotFound)) : image_missing;
  if (!is_visible(open.visible, *ref.directory_id)) return missing;
  return open_image_db(*open.library, *ref.directory_id, ref.image_id, missing);
}

AppResult<fstore::PictureStore> open_ref_store(const LibraryResolver::Open& open,
                                               const ImageRef& ref) {
  // The visible set travels with the store because no single folder can be checked here; no
  // picture is looked up yet.
  if (!ref.directory_id) return fstore::PictureStore::main_database(*open.library, open.visible);
  const AppError missing =
      AppError::not_found(std::string(ref.addressed ? kDirectoryNotFound : kImageNotFound));
  if (!is_visible(open.visible, *ref.directory_id)) return missing;
  return fstore::PictureStore(
      VARNICA_TRY(fstore::open_folder(*open.library, *ref.directory_id, missing)));
}

}  // namespace varnica::services::images
