// The file tracker: keeps the file records of one watched directory in step with the disk
// (available, on an absent drive, gone and forgotten, or found gone where it was asked for
// and marked missing), in whichever store keeps the directory's pictures. A forgotten file's
// picture goes with its last file row, and its thumbnail once no picture of the library uses
// it. Blocking functions without state of their own; call them from blocking-pool jobs, on
// any number of threads.
#pragma once
#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnica::db {
struct Library;
}
namespace varnica::services::folder_store {
class FolderStore;
}

namespace varnica::services {

// The refusal of a step that would read an absent folder or drive as emptied.
inline constexpr std::string_view kDirectoryPathMissing = "Directory path does not exist";

enum class FileStatus { Available, Missing, DriveOffline, Unknown };

// "available", "missing", "drive_offline" or "unknown", as stored in image_files.file_status.
std::string_view file_status_text(FileStatus status);

// Available when the path's metadata can be read (links followed). Otherwise DriveOffline
// when the mount that holds the path is not mounted now (an unplugged disk leaves its mount
// point behind), else Missing when a folder above the path, up to that mount point, exists,
// else DriveOffline. A relative path climbs to its top and is DriveOffline there. Never
// Unknown; never fails.
FileStatus check_file_availability(const std::string& path);

// An unplugged drive leaves its mount point behind as an empty folder, which looks like a
// folder whose files were all deleted. So the mount point that holds each watched folder is
// recorded while the folder is there (watch_directories.mount_point), and a folder whose
// recorded mount point is not mounted is offline. Every step that forgets the records of
// vanished files asks first.

// The mount point of the mounted file system that holds `folder` now (links resolved);
// nothing when the folder cannot be listed, when `require_entries` and it holds no entry, or
// when the mount that holds it is not mounted.
std::optional<std::string> folder_mount_point(const std::string& folder, bool require_entries);

// Records the mount point of `folder`, the directory's folder just registered or moved to (an
// empty folder counts), or none when folder_mount_point finds none. A failed write is passed
// over: the next check records it.
void record_mount_point(db::Connection& main_db, std::int64_t directory_id,
                        const std::string& folder);

// Whether the drive of `folder` is there: its recorded mount point, when there is one, is
// mounted, and platform::is_drive_online holds.
bool folder_drive_online(const std::string& folder,
                         const std::optional<std::string>& recorded_mount_point);

// The watched folder of the directory, when its drive is there; first records its mount point
// when none is and the folder is there and not empty. NotFound "Directory not found";
// BadRequest "Directory path does not exist" when the folder cannot be listed or its drive
// is offline.
AppResult<std::string> require_folder_online(db::Connection& main_db, std::int64_t directory_id);

// Whether the drive of the directory's folder is there, judged as require_folder_online
// judges it (its mount point recorded first where none was and the folder holds entries), so
// an unplugged drive's empty mount point does not count. NotFound "Directory not found".
AppResult<bool> directory_drive_online(db::Library& library, std::int64_t directory_id);

// Makes the recorded mount point of every directory of the library known to the system's
// mount table (so a file below an unplugged one reads as DriveOffline), recording one first
// where none is and the folder is there and not empty. Failures are passed over.
void remember_mount_points(db::Library& library);

struct VerifyCounts {
  std::int64_t verified = 0;
  std::int64_t deleted = 0;
  std::int64_t drive_offline = 0;
};

// Re-checks every file row not already "drive_offline": found ones become available, those
// of an absent drive "drive_offline" (kept, with last_verified_at), gone ones are forgotten.
// When the folder's own drive is offline every row examined is "drive_offline". NotFound
// "Directory not found" for an unknown directory.
AppResult<VerifyCounts> verify_directory_files(db::Library& library, std::int64_t directory_id,
                                               const Clock& clock = Clock::system());

// Forgets every file row whose file is gone ("no such file" or "not a directory"; a file
// that cannot be read for another reason is kept). Refuses as require_folder_online does, so
// an absent drive forgets nothing. Gives the number of rows removed.
AppResult<std::int64_t> clean_missing_files(db::Library& library, std::int64_t directory_id);

// Forgets the row of exactly this path, if any (no row: success, nothing changed); refuses
// with BadRequest "Directory path does not exist" while the directory's drive is offline.
AppResult<void> remove_file_reference(db::Library& library, const std::string& path,
                                      std::int64_t directory_id);

// Whether `file`, with every link resolved (as far as it exists), lies inside the folder of
// watched directory `directory_id`: false for an unknown directory or an unresolvable folder.
AppResult<bool> lies_in_watched_directory(db::Library& library, std::int64_t directory_id,
                                          const std::filesystem::path& file);

// Forgets the row of `path` in the first watched directory (by id) that records it; false
// when none does. The caller has checked that the file is gone.
AppResult<bool> forget_missing_file(db::Library& library, const std::string& path);

// The first watched directory (by id) of the library that records `path`, if any.
AppResult<std::optional<std::int64_t>> folder_recording(db::Library& library,
                                                        const std::string& path);

// Marks the row of `path` in the directory 'missing' (file_exists 0, last_verified_at now),
// where a file asked for was found gone: the row, its picture and thumbnail are kept for
// when the file comes back (a verify or a scan forgets it or marks it available). True only
// for the call that marked it; false when it was marked already or is not recorded.
AppResult<bool> mark_file_missing(db::Library& library, std::int64_t directory_id,
                                  const std::string& path, const Clock& clock = Clock::system());

// The same operations on an open store of the directory's pictures; no drive check.
// `drive_offline`: every examined row is marked "drive_offline".
AppResult<VerifyCounts> verify_directory_files(folder_store::FolderStore& store,
                                               const Clock& clock = Clock::system(),
                                               bool drive_offline = false);
AppResult<std::int64_t> clean_missing_files(folder_store::FolderStore& store);
AppResult<void> remove_file_reference(folder_store::FolderStore& store, const std::string& path);

// The thumbnail of an image: the first 16 characters of its file_hash with ".webp".
std::filesystem::path thumbnail_file(const std::filesystem::path& thumbnails_dir,
                                     std::string_view file_hash);

}  // namespace varnica::services
