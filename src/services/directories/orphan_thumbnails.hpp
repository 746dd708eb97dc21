// The orphan-thumbnail pass of bulk repair: deletes the thumbnail files of a library that no
// image of the library names any more. Blocking; call from a blocking-pool job.
#pragma once
#include <cstdint>
#include <filesystem>

namespace varnica::db {
struct Library;
}

namespace varnica::services::directories {

// Deletes every "<name>.webp" in the library's thumbnails folder that is not the thumbnail
// of a picture of the main database or of a watched folder's own database, and gives the number
// deleted. Deletes nothing when some database could not be read (its images would look like
// orphans), and keeps files written at or after `run_started` (an import may have made them
// after the names were read).
std::int64_t clean_orphan_thumbnails(db::Library& library,
                                     std::filesystem::file_time_type run_started);

}  // namespace varnica::services::directories
