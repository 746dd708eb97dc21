/*
 * Compares the hash a caller holds with the one stored for the image, and hands out the name and
 * candidate files only when they agree. Both entry points open the image's store themselves and
 * share the same version check, so they refuse an outdated hash with the same error.
 */
#include "services/images/previews.hpp"

namespace varnica::services::images {
namespace {

constexpr std::string_view kStalePreviewVersion = "Preview version is no longer current";

AppResult<void> check_version(folder_store::PictureStore& store, const StoredImage& image,
                              const std::string& file_hash) {
  if (VARNICA_TRY(stored_file_hash(store, image.image_id)) != file_hash) {
    return AppError::not_found(std::string(kStalePreviewVersion));
  }
  return {};
}

}  // namespace

AppResult<void> check_preview_version(db::Library& library, const StoredImage& image,
                                      const std::string& file_hash) {
  auto store = VARNICA_TRY(open_stored_image(library, image));
  return check_version(store, image, file_hash);
}

AppResult<PreviewSource> preview_source(db::Library& library, const StoredImage& image,
                                        const std::string& file_hash) {
  auto store = VARNICA_TRY(open_stored_image(library, image));
  // Checked before anything else is read, so an outdated request ends here and never receives the
  // files of a newer version. The same store serves all three reads.
  VARNICA_TRY_VOID(check_version(store, image, file_hash));
  PreviewSource source;
  const auto filename = VARNICA_TRY(folder_store::picture_filename(store, image.image_id));
  // A missing name is reported as a query without rows, not as an outdated version.
  if (!filename) return AppError(db::no_rows_error());
  source.filename = *filename;
  source.candidates =
      VARNICA_TRY(folder_store::picture_paths(store, image.image_id, FilePaths::ExistingAndKept));
  return source;
}

}  // namespace varnica::services::images
