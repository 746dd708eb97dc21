#include "services/images/thumbnail.hpp"

#include "core/files.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/thumbnail_store.hpp"
#include "services/importer/thumbnails.hpp"
#include "services/video_preview/preview_frames.hpp"

namespace varnica::services::images {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStaleVersion = "Thumbnail version is no longer current";
constexpr std::string_view kThumbnailNotFound = "Thumbnail not found";

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

struct ThumbnailSources {
  std::string file_hash;           // current
  std::vector<std::string> paths;  // available and kept, by id
};

// The image's current file_hash and its available, kept files; NotFound "Image file not
// found" when it has none.
AppResult<ThumbnailSources> thumbnail_sources(db::Library& library, const StoredImage& image) {
  auto store = VARNICA_TRY(open_stored_image(library, image));
  ThumbnailSources sources{
      VARNICA_TRY(stored_file_hash(store, image.image_id)),
      VARNICA_TRY(folder_store::picture_paths(store, image.image_id, FilePaths::ExistingAndKept))};
  if (sources.paths.empty()) return AppError::not_found(std::string(kImageFileNotFound));
  return sources;
}

}  // namespace

bool remake_thumbnail(const fs::path& thumbnails_dir, std::string_view file_hash,
                      const std::vector<std::string>& candidates) {
  namespace importer = services::importer;
  const auto final_path = importer::thumbnail_path(thumbnails_dir, file_hash.substr(0, 16));
  if (!final_path) return false;
  for (const std::string& candidate : candidates) {
    if (!is_regular(candidate)) continue;
    const fs::path staging = thumbnails_dir / unique_temp_name(".thumbnail-output-", ".tmp.webp");
    if (!video_preview::file_matches_hash(candidate, file_hash)) continue;
    const bool made =
        importer::is_video_file(candidate)
            ? importer::generate_video_thumbnail(candidate, staging.string(), kServedThumbnailSize)
            : importer::generate_image_thumbnail(candidate, staging.string(), kServedThumbnailSize);
    // A file that changed while it was read must not give this version's thumbnail.
    if (!made || !video_preview::file_matches_hash(candidate, file_hash)) {
      remove_quietly(staging);
      continue;
    }
    std::error_code ec;
    fs::rename(staging, *final_path, ec);
    remove_quietly(staging);
    if (!ec || is_regular(*final_path)) return true;
  }
  return false;
}

AppResult<fs::path> image_thumbnail_file(db::Library& library, const StoredImage& image,
                                         const std::optional<std::string>& expected_hash) {
  const std::string current = VARNICA_TRY(thumbnail_sources(library, image)).file_hash;
  if (expected_hash && *expected_hash != current) {
    return AppError::not_found(std::string(kStaleVersion));
  }
  // Thumbnails are named only by hashes of the importer's form, so no stored text can name a
  // file outside the folder.
  const auto path =
      importer::thumbnail_path(library.thumbnails_dir(), std::string_view(current).substr(0, 16));
  if (!path) return AppError::not_found(std::string(kThumbnailNotFound));
  std::error_code ec;
  if (fs::exists(*path, ec)) return *path;

  // Read again, on a fresh connection: the image may have changed since the check.
  const ThumbnailSources sources = VARNICA_TRY(thumbnail_sources(library, image));
  if (sources.file_hash != current) return AppError::not_found(std::string(kStaleVersion));
  if (!remake_thumbnail(library.thumbnails_dir(), current, sources.paths)) {
    return AppError::not_found(std::string(kThumbnailNotFound));
  }
  return *path;
}

}  // namespace varnica::services::images
