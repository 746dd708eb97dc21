// The file tracker: keeps the file records of one watched directory's database in step with
// the disk (available, on an absent drive, or gone and forgotten). Blocking functions without
// state of their own; call them from blocking-pool jobs, on any number of threads.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnica::db {
struct Library;
}

namespace varnica::services {

enum class FileStatus { Available, Missing, DriveOffline, Unknown };

// "available", "missing", "drive_offline" or "unknown", as stored in image_files.file_status.
std::string_view file_status_text(FileStatus status);

// Available when the path's metadata can be read (links followed). Otherwise DriveOffline
// when the mount that holds the path is not mounted now (an unplugged disk leaves its mount
// point behind), else Missing when a folder above the path, up to that mount point, exists,
// else DriveOffline. A relative path climbs to its top and is DriveOffline there. Never
// Unknown; never fails.
FileStatus check_file_availability(const std::string& path);

struct VerifyCounts {
  std::int64_t verified = 0;
  std::int64_t deleted = 0;
  std::int64_t drive_offline = 0;
};

// Re-checks every file row not already "drive_offline": found ones become available, those
// of an absent drive "drive_offline" (kept, with last_verified_at), gone ones are forgotten.
AppResult<VerifyCounts> verify_directory_files(db::Library& library, std::int64_t directory_id,
                                               const Clock& clock = Clock::system());

// Forgets every file row whose file is gone ("no such file" or "not a directory"; a file
// that cannot be read for another reason is kept). Refuses with 400 "Directory path does not
// exist" when the watched folder itself cannot be read, so an absent drive forgets nothing.
// Gives the number of rows removed.
AppResult<std::int64_t> clean_missing_files(db::Library& library, std::int64_t directory_id);

// Forgets the row of exactly this path, if any (no row: success, nothing changed).
AppResult<void> remove_file_reference(db::Library& library, const std::string& path,
                                      std::int64_t directory_id);

// Whether `file`, with every link resolved (as far as it exists), lies inside the folder of
// watched directory `directory_id`: false for an unknown directory or an unresolvable folder.
AppResult<bool> lies_in_watched_directory(db::Library& library, std::int64_t directory_id,
                                          const std::filesystem::path& file);

// Forgets the row of `path` in the first directory database that has one; false when none
// has. The caller has checked that the file is gone.
AppResult<bool> forget_missing_file(db::Library& library, const std::string& path);

// The same operations on an open directory database, with the library's thumbnails folder.
AppResult<VerifyCounts> verify_directory_files(db::Connection& conn,
                                               const std::filesystem::path& thumbnails_dir,
                                               const Clock& clock = Clock::system());
AppResult<std::int64_t> clean_missing_files(db::Connection& conn,
                                            const std::filesystem::path& thumbnails_dir);
AppResult<void> remove_file_reference(db::Connection& conn,
                                      const std::filesystem::path& thumbnails_dir,
                                      const std::string& path);

// The thumbnail of an image: the first 16 characters of its file_hash with ".webp".
std::filesystem::path thumbnail_file(const std::filesystem::path& thumbnails_dir,
                                     std::string_view file_hash);

}  // namespace varnica::services
