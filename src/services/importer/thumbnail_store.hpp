// Where a library keeps its thumbnail files and when one may be deleted. Thumbnails are
// named by the image's file_hash, so images of equal content share one file across all
// directories of a library. Safe from any thread; the functions read databases and files.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::db {
struct Library;
}

namespace varnica::services::importer {

// True for 16 lower-case hexadecimal digits, the only form a thumbnail name is built from:
// any other text could name a file outside the thumbnails folder.
bool is_thumbnail_hash(std::string_view file_hash);

// thumbnails_dir/<hash>.webp, or nothing for a hash of any other form.
std::optional<std::filesystem::path> thumbnail_path(const std::filesystem::path& thumbnails_dir,
                                                    std::string_view file_hash);

// Deletes the thumbnail of `file_hash` unless some image row of the library still has that
// hash: in the main database or in the database of any directory but `own_directory_id`
// (whose row is being removed by the caller). When a check cannot be made the file is kept.
// Gives true when a file was deleted.
bool delete_thumbnail_if_unused(db::Library& library, std::string_view file_hash,
                                std::int64_t own_directory_id);

// Removes the temporaries a killed writer left in `thumbnails_dir`: the importer's
// ".<hash>.webp.<pid>-<n>.tmp.webp" and the image services' ".thumbnail-[output-]<pid>-<n>.tmp.webp".
// Only regular files (links are not followed) of exactly those names, in that folder alone,
// and none of this process, whose writers may be at work. Gives the number removed.
std::size_t remove_thumbnail_temporaries(const std::filesystem::path& thumbnails_dir);

}  // namespace varnica::services::importer
