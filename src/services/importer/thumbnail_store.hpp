// Where a library keeps its thumbnail files. Thumbnails are named by the image's file_hash,
// so images of equal content share one file across all directories of a library (when one
// may be deleted: folder_store::delete_thumbnail_if_unused). Safe from any thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::importer {

// True for 16 lower-case hexadecimal digits, the only form a thumbnail name is built from:
// any other text could name a file outside the thumbnails folder.
bool is_thumbnail_hash(std::string_view file_hash);

// thumbnails_dir/<hash>.webp, or nothing for a hash of any other form.
std::optional<std::filesystem::path> thumbnail_path(const std::filesystem::path& thumbnails_dir,
                                                    std::string_view file_hash);

// Removes the temporaries a killed writer left in `thumbnails_dir`: the importer's
// ".<hash>.webp.<pid>-<n>.tmp.webp" and the image services' ".thumbnail-[output-]<pid>-<n>.tmp.webp".
// Only regular files (links are not followed) of exactly those names, in that folder alone,
// and none of this process, whose writers may be at work. Gives the number removed.
std::size_t remove_thumbnail_temporaries(const std::filesystem::path& thumbnails_dir);

}  // namespace varnica::services::importer
