// Finishing the import of one image for the tasks that work on single images: finding a file
// of the image on disk, and replacing its sampled hash by the whole-file hash with its size
// and thumbnail. Blocking functions without shared state, safe on any thread.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::services::task_queue {

// thumbnails/<first 16 characters of file_hash>.webp of the library; nothing unless those
// are 16 lower-case hex digits, so a stored hash can never name another path.
std::optional<std::filesystem::path> thumbnail_file(db::Library& library,
                                                    std::string_view file_hash);

// Makes the thumbnail of `source` (a video by its extension, else an image); true when it was
// written. A file that cannot be decoded just has no thumbnail.
bool make_thumbnail(const std::string& source, const std::filesystem::path& thumbnail);

// Whether the file system of the library's thumbnails folder has less room left than a
// thumbnail may need: a thumbnail that failed then failed for the disk, not for its picture,
// and is not remembered as failed.
bool thumbnails_short_of_space(db::Library& library);
// The failure of `count` thumbnails not written for lack of space, which the queue runs again
// once there is room.
AppError thumbnails_out_of_space(std::size_t count);

// Stores the whole-file hash and the size of the file at `path` for the image of directory
// `directory_id`, in whichever store keeps the directory's pictures, and makes the thumbnail
// of the new hash when missing. An empty or missing path, or a picture the directory no
// longer holds, changes nothing.
AppResult<void> complete_image_import(const std::string& path, db::Library& library,
                                      std::int64_t image_id, std::int64_t directory_id);

}  // namespace varnica::services::task_queue
