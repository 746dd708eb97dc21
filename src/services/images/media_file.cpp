#include "services/images/media_file.hpp"

#include <filesystem>

namespace varnica::services::images {

AppResult<std::string> resolve_media_path(db::Library& library, const StoredImage& image,
                                          const std::optional<std::string>& file_hash) {
  auto store = VARNICA_TRY(open_stored_image(library, image));
  const std::string current = VARNICA_TRY(stored_file_hash(store, image.image_id));
  const auto candidates =
      VARNICA_TRY(folder_store::picture_paths(store, image.image_id, FilePaths::Existing));

  std::string chosen;
  if (candidates.empty()) return AppError::not_found(std::string(kImageFileNotFound));
  if (candidates.size() == 1) {
    chosen = candidates.front();
  } else if (auto match = find_path_matching_hash(candidates, current)) {
    chosen = std::move(*match);
  } else {
    // A present file with other content must not be sent as this version; with none present
    // the first path goes on so that the availability check can tell why.
    for (const std::string& c : candidates) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(c, ec)) {
        return AppError::not_found("No file matches the current image version");
      }
    }
    chosen = candidates.front();
  }
  if (file_hash && *file_hash != current) {
    return AppError::not_found("Media version is no longer current");
  }
  return chosen;
}

}  // namespace varnica::services::images
