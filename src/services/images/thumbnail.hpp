// The served WebP thumbnail of an image, made again from one of its own files when the
// thumbnail file is missing. Only for an image that still has an available, kept file, and
// only for its current version. Blocking; concurrent regenerations of one thumbnail each
// write their own staging file.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/images/stored_image.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::images {

// The size the thumbnail makers are asked for.
inline constexpr std::uint32_t kServedThumbnailSize = 300;

// Makes thumbnails_dir/<hash>.webp from the first candidate that is a regular file with
// this content (checked before and after decoding), through a ".thumbnail-output-" staging
// file renamed into place. True when the thumbnail file exists afterwards.
bool remake_thumbnail(const std::filesystem::path& thumbnails_dir, std::string_view file_hash,
                      const std::vector<std::string>& candidates);

// The thumbnail file of the image (of `library`), at version `expected_hash` when given.
// NotFound "Thumbnail version is no longer current", "Thumbnail not found", "Image file not
// found" or "Image not found".
AppResult<std::filesystem::path> image_thumbnail_file(
    db::Library& library, const StoredImage& image,
    const std::optional<std::string>& expected_hash);

}  // namespace varnica::services::images
