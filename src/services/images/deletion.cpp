#include "services/images/deletion.hpp"

#include "core/files.hpp"
#include "services/images/stored_image.hpp"
#include "services/importer/thumbnail_store.hpp"
#include "services/video_preview/preview_frames.hpp"

namespace varnica::services::images {
namespace {

namespace fstore = services::folder_store;

// The thumbnail and preview frames of `file_hash` unless a picture of the library still
// shows them; ask once the deleted rows are gone.
void remove_unshared_derivatives(db::Library& library, const std::string& file_hash) {
  if (fstore::content_in_use(library, file_hash)) return;
  if (const auto thumb = importer::thumbnail_path(library.thumbnails_dir(),
                                                  std::string_view(file_hash).substr(0, 16))) {
    remove_quietly(*thumb);
  }
  video_preview::delete_video_previews(library.root, file_hash);
}

// Deletes the picture's rows in the store, its media files there first when asked; gives
// its file_hash. Files of the same content in other folders are not the store's.
AppResult<std::string> delete_in(fstore::PictureStore& store, std::int64_t image_id,
                                 bool delete_files) {
  const std::string file_hash = VARNICA_TRY(stored_file_hash(store, image_id));
  if (delete_files) {
    for (const std::string& path :
         VARNICA_TRY(fstore::picture_paths(store, image_id, FilePaths::All))) {
      remove_quietly(path);
    }
  }
  VARNICA_TRY(fstore::remove_picture(store, image_id));
  return file_hash;
}

// One picture of the batch, in its own library and store.
AppResult<void> delete_batch_entry(LibraryResolver& libraries, const ImageRef& ref,
                                   bool delete_files) {
  const LibraryResolver::Open& open = *VARNICA_TRY(libraries.open(ref.library_id));
  std::string file_hash;
  {
    auto store = VARNICA_TRY(open_ref_store(open, ref));
    file_hash = VARNICA_TRY(delete_in(store, ref.image_id, delete_files));
  }
  remove_unshared_derivatives(*open.library, file_hash);
  return {};
}

}  // namespace

AppResult<void> delete_directory_image(db::Library& library, std::int64_t directory_id,
                                       std::int64_t image_id, bool delete_files) {
  std::string file_hash;
  {
    fstore::PictureStore store(VARNICA_TRY(fstore::FolderStore::open(library, directory_id)));
    file_hash = VARNICA_TRY(delete_in(store, image_id, delete_files));
    (void)fstore::lower_image_count(*store.folder());  // a count left high is not an error
  }
  remove_unshared_derivatives(library, file_hash);
  return {};
}

BatchOutcome delete_images(LibraryResolver& libraries, const std::vector<ImageRef>& refs,
                           bool delete_files) {
  BatchOutcome out;
  for (const ImageRef& ref : refs) {
    if (auto done = delete_batch_entry(libraries, ref, delete_files)) {
      ++out.succeeded;
    } else {
      out.errors.push_back({ref, done.error().text()});
    }
  }
  return out;
}

}  // namespace varnica::services::images
