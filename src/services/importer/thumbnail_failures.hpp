// Which files' thumbnails failed, remembered by the file's hash, size and modification time
// in the database that keeps the folder's pictures (its own, or the main database for the
// folders kept there), so a picture that cannot be decoded (or is refused as too large) is
// not decoded again by every later import or completion run until the file changes.
// Blocking; callers pass the connection of the folder's store and may run on any thread.
#pragma once
#include "db/sqlite.hpp"

#include <string>
#include <string_view>

namespace varnica::services::importer {

// True when a thumbnail of `file_hash` failed for the file at `source` as it is now (its
// size and modification time unchanged). False when it never failed, the file changed, or
// anything cannot be read (so the caller tries).
bool thumbnail_failed_before(db::Connection& conn, std::string_view file_hash,
                             const std::string& source);

// Remembers that making the thumbnail of `file_hash` from `source` failed, for the file as it
// is now. Only still images are remembered: a video's frame grab also fails for reasons
// outside the file (FFmpeg missing or stopped). A failure to write the record is passed over:
// the next run simply tries again.
void remember_thumbnail_failure(db::Connection& conn, std::string_view file_hash,
                                const std::string& source);

}  // namespace varnica::services::importer
