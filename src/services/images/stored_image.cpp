/*
 * Finds which database holds an addressed image, opens it and reads the image's hash.
 * locate_stored_image checks what the caller may see and returns a StoredImage; open_stored_image
 * turns that into a store, which stored_file_hash queries. A folder's visibility is checked only
 * in the first step, so a StoredImage naming a folder has to come from there.
 */
#include "services/images/stored_image.hpp"

namespace varnica::services::images {

namespace fstore = services::folder_store;

AppResult<StoredImage> locate_stored_image(db::Library& library,
                                           std::optional<std::int64_t> directory_id,
                                           std::int64_t image_id,
                                           const access::VisibleDirectories& visible) {
  const AppError no_directory = AppError::not_found(std::string(kDirectoryNotFound));
  if (directory_id) {
    if (!is_visible(visible, *directory_id)) return no_directory;
    auto main = VARNICA_TRY(library.pool->get());
    const auto storage = VARNICA_TRY(
        db::read_folder_storage(*main, library.directory_dbs.directories_dir(), *directory_id));
    if (!storage) return no_directory;
    // Visibility stays empty because the folder has been checked above, and open_stored_image uses
    // it only without a folder. Whether the image exists is not checked here; stored_file_hash
    // reports that.
    return StoredImage{*storage == db::FolderStorage::MainDatabase, directory_id, image_id, {}};
  }
  // Without a directory only a library that keeps every folder's pictures in its main
  // database names one image by its id.
  for (const fstore::FolderEntry& folder : VARNICA_TRY(fstore::list_folders(library))) {
    if (folder.storage == db::FolderStorage::OwnDatabase) {
      return AppError::bad_request("directory_id is required");
    }
  }
  auto main = VARNICA_TRY(library.pool->get());
  if (!main_image_visible(*main, image_id, visible)) {
    return AppError::not_found(std::string(kImageNotFound));
  }
  return StoredImage{true, std::nullopt, image_id, visible};
}

AppResult<fstore::PictureStore> open_stored_image(db::Library& library, const StoredImage& image) {
  if (!image.directory_id) return fstore::PictureStore::main_database(library, image.visible);
  return fstore::PictureStore(VARNICA_TRY(fstore::FolderStore::open_as(
      library, *image.directory_id,
      image.in_main ? db::FolderStorage::MainDatabase : db::FolderStorage::OwnDatabase)));
}

AppResult<std::string> stored_file_hash(fstore::PictureStore& store, std::int64_t image_id) {
  const auto hash = fstore::picture_hash(store, image_id);
  // Two levels: a failed query is an internal error, while a query that succeeds without a value
  // means there is no such image.
  if (!hash) return AppError::internal("Database error: " + hash.error().message);
  if (!*hash) return AppError::not_found(std::string(kImageNotFound));
  return **hash;
}

}  // namespace varnica::services::images
