#include "services/images/deletion.hpp"

#include "core/files.hpp"
#include "services/images/lookup.hpp"
#include "services/importer/thumbnail_store.hpp"
#include "services/video_preview/preview_frames.hpp"

#include <sqlite3.h>

#include <filesystem>

namespace varnica::services::images {
namespace {

// The tag, file and image rows of the image, all or none.
AppResult<void> delete_image_rows(db::Connection& conn, std::int64_t image_id) {
  VARNICA_TRY_VOID(conn.exec("BEGIN IMMEDIATE"));
  VARNICA_TRY(conn.execute("DELETE FROM image_tags WHERE image_id = ?1", image_id));
  VARNICA_TRY(conn.execute("DELETE FROM image_files WHERE image_id = ?1", image_id));
  VARNICA_TRY(conn.execute("DELETE FROM images WHERE id = ?1", image_id));
  VARNICA_TRY_VOID(conn.exec("COMMIT"));  // on failure the connection's release rolls back
  return {};
}

// The thumbnail and preview frames of `file_hash` unless another image still shows them.
AppResult<void> remove_unshared_derivatives(db::Library& library, const std::string& file_hash) {
  if (VARNICA_TRY(file_hash_in_use(library, file_hash))) return {};
  if (const auto thumb = importer::thumbnail_path(library.thumbnails_dir(),
                                                  std::string_view(file_hash).substr(0, 16))) {
    remove_quietly(*thumb);
  }
  video_preview::delete_video_previews(library.root, file_hash);
  return {};
}

AppResult<std::string> stored_file_hash(db::Connection& conn, std::int64_t image_id) {
  auto st = VARNICA_TRY(conn.prepare("SELECT file_hash FROM images WHERE id = ?1"));
  st.bind(1, image_id);
  if (!VARNICA_TRY(st.step())) return AppError::not_found(std::string(kImageNotFound));
  if (st.column_type(0) != SQLITE_TEXT) return AppError(Error::database("file_hash is not text"));
  return st.get_text(0);
}

// Deletes one image on `conn` (its directory's or the main database's connection), the media
// files first when asked; gives its file_hash.
AppResult<std::string> delete_on(db::PooledConnection conn, std::int64_t image_id,
                                 bool delete_files) {
  const std::string file_hash = VARNICA_TRY(stored_file_hash(*conn, image_id));
  if (delete_files) {
    for (const std::string& path : VARNICA_TRY(image_file_paths(*conn, image_id, FilePaths::All))) {
      remove_quietly(path);
    }
  }
  VARNICA_TRY_VOID(delete_image_rows(*conn, image_id));
  return file_hash;
}

// One picture of the batch, in its own library and database.
AppResult<void> delete_batch_entry(LibraryResolver& libraries, const ImageRef& ref,
                                   bool delete_files) {
  const LibraryResolver::Open& open = *VARNICA_TRY(libraries.open(ref.library_id));
  auto conn = VARNICA_TRY(open_ref_db(open, ref));
  const std::string file_hash = VARNICA_TRY(delete_on(std::move(conn), ref.image_id, delete_files));
  return remove_unshared_derivatives(*open.library, file_hash);
}

}  // namespace

AppResult<void> delete_directory_image(db::Library& library, std::int64_t directory_id,
                                       std::int64_t image_id, bool delete_files) {
  auto conn = VARNICA_TRY(open_image_db(library, directory_id, image_id,
                                        AppError::not_found(std::string(kDirectoryNotFound))));
  const std::string file_hash = VARNICA_TRY(delete_on(std::move(conn), image_id, delete_files));
  if (auto main = library.pool->get()) {
    (void)(*main)->execute(
        "UPDATE watch_directories SET image_count = MAX(0, image_count - 1) WHERE id = ?1",
        directory_id);
  }
  return remove_unshared_derivatives(library, file_hash);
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
