#include "services/images/previews.hpp"

namespace varnica::services::images {
namespace {

constexpr std::string_view kStalePreviewVersion = "Preview version is no longer current";

AppResult<void> check_version(db::Connection& conn, const StoredImage& image,
                              const std::string& file_hash) {
  if (VARNICA_TRY(stored_file_hash(conn, image)) != file_hash) {
    return AppError::not_found(std::string(kStalePreviewVersion));
  }
  return {};
}

}  // namespace

AppResult<void> check_preview_version(db::Library& library, const StoredImage& image,
                                      const std::string& file_hash) {
  auto conn = VARNICA_TRY(open_stored_db(library, image));
  return check_version(*conn, image, file_hash);
}

AppResult<PreviewSource> preview_source(db::Library& library, const StoredImage& image,
                                        const std::string& file_hash) {
  auto conn = VARNICA_TRY(open_stored_db(library, image));
  VARNICA_TRY_VOID(check_version(*conn, image, file_hash));
  PreviewSource source;
  source.filename = VARNICA_TRY(image_filename(*conn, image.image_id));
  source.candidates = VARNICA_TRY(stored_file_paths(*conn, image, FilePaths::ExistingAndKept));
  return source;
}

}  // namespace varnica::services::images
