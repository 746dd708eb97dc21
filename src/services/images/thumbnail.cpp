#include "services/images/thumbnail.hpp"

#include "core/files.hpp"
#include "services/images/lookup.hpp"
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

// The image's current file_hash, provided one of its files is available and kept.
AppResult<std::string> available_file_hash(db::Library& library, std::int64_t directory_id,
                                           std::int64_t image_id) {
  std::string current = VARNICA_TRY(current_image_file_hash(library, directory_id, image_id));
  auto conn = VARNICA_TRY(open_directory_db(library, directory_id,
                                            AppError::not_found(std::string(kDirectoryNotFound))));
  const auto any = VARNICA_TRY(conn->query_value<std::int64_t>(
      "SELECT EXISTS(SELECT 1 FROM image_files WHERE image_id = ?1 AND file_exists = 1 AND "
      "curation_discarded_at IS NULL)",
      image_id));
  if (any.value_or(0) == 0) return AppError::not_found(std::string(kImageFileNotFound));
  return current;
}

// The image's available, kept files, after checking it is still at `expected`.
AppResult<std::vector<std::string>> thumbnail_source_paths(db::Library& library,
                                                           std::int64_t directory_id,
                                                           std::int64_t image_id,
                                                           const std::string& expected) {
  const std::string current = VARNICA_TRY(available_file_hash(library, directory_id, image_id));
  auto conn = VARNICA_TRY(open_directory_db(library, directory_id,
                                            AppError::not_found(std::string(kDirectoryNotFound))));
  auto paths = VARNICA_TRY(image_file_paths(*conn, image_id, FilePaths::ExistingAndKept));
  if (paths.empty()) return AppError::not_found(std::string(kImageFileNotFound));
  if (current != expected) return AppError::not_found(std::string(kStaleVersion));
  return paths;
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

AppResult<fs::path> image_thumbnail_file(db::Library& library, std::int64_t directory_id,
                                         std::int64_t image_id,
                                         const std::optional<std::string>& expected_hash) {
  const std::string current = VARNICA_TRY(available_file_hash(library, directory_id, image_id));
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

  const auto candidates =
      VARNICA_TRY(thumbnail_source_paths(library, directory_id, image_id, current));
  if (!remake_thumbnail(library.thumbnails_dir(), current, candidates)) {
    return AppError::not_found(std::string(kThumbnailNotFound));
  }
  return *path;
}

}  // namespace varnica::services::images
