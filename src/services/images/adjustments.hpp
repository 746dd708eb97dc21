// The file an adjustment of one image reads or rewrites, and the brightness, contrast and
// gamma previews: rendered at full size into a lossless WebP in the library's preview folder,
// named by the image, its content hash, the settings and a clock key. Blocking; call from a
// blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/folder_storage.hpp"
#include "db/library.hpp"
#include "services/image_ops/adjustments.hpp"
#include "services/viewer.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace varnica::services::images {

inline constexpr std::string_view kAmbiguousAdjustment =
    "Image adjustment is ambiguous because multiple existing file paths share this image";

// The one file of an image that an adjustment reads or rewrites.
struct AdjustmentTarget {
  std::filesystem::path path;
  std::string file_hash;  // as stored in the image's row
  std::shared_ptr<db::Library> library;
  db::FolderStorage storage = db::FolderStorage::OwnDatabase;  // where the folder keeps it
  // The primary library, whose main database keeps collections and watch history.
  std::shared_ptr<db::Library> primary;
};

// Checks the viewer sees the directory, then finds the folder's store, the stored hash and
// the image's single existing file of the folder, which must be a regular file and no
// symbolic link. Files of the picture in other folders play no part.
AppResult<AdjustmentTarget> find_adjustment_target(std::shared_ptr<db::Library> library,
                                                   const Viewer& viewer, std::int64_t directory_id,
                                                   std::int64_t image_id);

// "{uuid}_{directory}_{image}_{source hash}_{adjustment hash}_{key}.webp".
std::string adjustment_preview_name(const std::string& library_uuid, std::int64_t directory_id,
                                    std::int64_t image_id, const std::string& source_file_hash,
                                    const std::string& adjustment_hash,
                                    const std::string& preview_key);

// 32 lower-case hex digits of the nanoseconds since 1970 (0 before it).
std::string preview_key_for(std::chrono::system_clock::time_point now);

// Where the preview of that name lies in the library.
std::filesystem::path adjustment_preview_path(const db::Library& library,
                                              const std::string& file_name);

// Renders the adjusted target into its preview file (the target's content checked first);
// gives the preview's key.
AppResult<std::string> render_adjustment_preview(
    const AdjustmentTarget& target, std::int64_t directory_id, std::int64_t image_id,
    const services::image_ops::ImageAdjustmentRequest& values, const std::string& adjustment_hash,
    std::chrono::system_clock::time_point now);

// Deletes a preview file: 1, or 0 when there was none.
AppResult<int> delete_adjustment_preview_file(const std::filesystem::path& path);

}  // namespace varnica::services::images
