/*
 * Decides whether recorded files are present, deleted or on an absent drive, and updates or
 * removes their rows to match. The distinction matters because a deleted file loses its row while
 * a file on an absent drive keeps it. The overloads taking a library first read the directory's
 * row in the main database, settle whether its drive is there, and then open the folder's store
 * and hand over to the overloads that work on a store. The recorded mount point of a directory is
 * what reveals an absent drive whose folder path still exists.
 */
#include "services/file_tracker.hpp"

#include "core/client_path.hpp"
#include "db/library.hpp"
#include "platform/mounts.hpp"
#include "services/directories/maintenance/common.hpp"
#include "services/events.hpp"
#include "services/folder_store/import_rows.hpp"
#include "services/folder_store/maintenance_rows.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace varnica::services {
namespace fs = std::filesystem;

namespace {

// A path is there when its metadata can be read; any failure, access denied included, says not.
using directories::maintenance::metadata_readable;

// Only these say the file itself is gone; other failures (no access, an I/O error) may pass.
bool is_gone(const std::string& path) {
  // stat follows links, so a link whose target is gone counts as gone. ENOTDIR means that a folder
  // on the way has been replaced by something that is not a folder.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

}  // namespace

std::string_view file_status_text(FileStatus status) {
  switch (status) {
    case FileStatus::Available:
      return "available";
    case FileStatus::Missing:
      return "missing";
    case FileStatus::DriveOffline:
      return "drive_offline";
    case FileStatus::Unknown:
      break;
  }
  return "unknown";
}

// Uses the first 16 characters of the hash, or the whole hash when it is shorter, so files whose
// hashes agree that far share one thumbnail.
fs::path thumbnail_file(const fs::path& thumbnails_dir, std::string_view file_hash) {
  return thumbnails_dir / (std::string(file_hash.substr(0, 16)) + ".webp");
}

// Tells a deleted file from an absent drive by looking for the nearest readable parent folder.
// Nothing is written to the database here.
FileStatus check_file_availability(const std::string& text) {
  const fs::path path(text);
  if (!path.is_absolute()) {
    if (metadata_readable(path)) return FileStatus::Available;
    // A relative path has no mount to consult, so its named parents decide: for "a/b.jpg" that is
    // "a" alone, since the parent of "a" is empty.
    for (fs::path p = path.parent_path(); !p.empty(); p = p.parent_path()) {
      if (metadata_readable(p)) return FileStatus::Missing;
      if (p == p.parent_path()) break;
    }
    return FileStatus::DriveOffline;
  }
  const fs::path normal = path.lexically_normal();
  // Consulted on every call so that mount points in use are known once they go away.
  platform::MountTable::system_mount_of(normal);
  if (metadata_readable(path)) return FileStatus::Available;
  // The table is read again once the file could not be found, because the drive may have gone
  // since the last reading; present files skip this cost.
  platform::MountOf mount = platform::MountTable::system_mount_of(normal, /*reread=*/true);
  if (!mount.mounted) return FileStatus::DriveOffline;
  // Climbs no higher than the mount point, which is itself tested before the walk stops. With
  // /mnt/a mounted and /mnt/a/x/y.jpg absent, a readable /mnt/a means Missing even if x is gone
  // too; an unreadable /mnt/a means DriveOffline.
  for (fs::path p = normal.parent_path();; p = p.parent_path()) {
    if (metadata_readable(p)) return FileStatus::Missing;
    if (p == mount.mount_point || !p.has_relative_path()) return FileStatus::DriveOffline;
  }
}

// With drive_offline set, no file is looked up and no row is forgotten: the selected rows are
// marked offline. The first store error ends the pass, and the counts so far are not returned.
AppResult<VerifyCounts> verify_directory_files(folder_store::FolderStore& store, const Clock& clock,
                                               bool drive_offline) {
  const auto rows =
      VARNICA_TRY(folder_store::folder_file_rows(store, folder_store::FileRows::NotOffline));
  VerifyCounts counts;
  for (const folder_store::FileRow& row : rows) {
    switch (drive_offline ? FileStatus::DriveOffline : check_file_availability(row.path)) {
      case FileStatus::Available:
        VARNICA_TRY_VOID(folder_store::mark_file_available(store, row.id));
        ++counts.verified;
        break;
      case FileStatus::DriveOffline:
        VARNICA_TRY_VOID(folder_store::mark_file_offline(store, row.id, rfc3339_utc(clock.now())));
        ++counts.drive_offline;
        break;
      case FileStatus::Missing:
      case FileStatus::Unknown:
        VARNICA_TRY(folder_store::forget_path(store, row.path));
        ++counts.deleted;
        break;
    }
  }
  return counts;
}

// The drive must be known to be present before this call: files on an unmounted drive also fail
// with ENOENT and would lose their rows. Files that merely cannot be read keep theirs.
AppResult<std::int64_t> clean_missing_files(folder_store::FolderStore& store) {
  const auto rows = VARNICA_TRY(folder_store::folder_file_rows(store, folder_store::FileRows::All));
  std::int64_t removed = 0;
  for (const folder_store::FileRow& row : rows) {
    if (!is_gone(row.path)) continue;
    VARNICA_TRY(folder_store::forget_path(store, row.path));
    ++removed;
  }
  return removed;
}

AppResult<void> remove_file_reference(folder_store::FolderStore& store, const std::string& path) {
  VARNICA_TRY(folder_store::forget_path(store, path));
  return {};
}

}  // namespace varnica::services

namespace varnica::services {
namespace {

using directories::maintenance::main_connection;

// Whether the folder can be listed, and whether it holds an entry.
struct Listing {
  bool listed = false;
  bool has_entry = false;
};
// Stops at the first real entry, so a large folder costs no more than a small one. A folder that
// cannot be opened gives false for both fields.
Listing list_folder(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return {};
  Listing out{true, false};
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      out.has_entry = true;
      break;
    }
  }
  ::closedir(dir);
  return out;
}

// Best effort: the result is dropped, and while the column stays null folder_state tries again on
// its next call.
void store_mount_point(db::Connection& main_db, std::int64_t directory_id,
                       const std::optional<std::string>& mount_point) {
  (void)main_db.execute("UPDATE watch_directories SET mount_point = ?1 WHERE id = ?2", mount_point,
                        directory_id);
}

struct FolderState {
  std::string path;
  bool online = false;
};

// The directory's folder and whether its drive is there, its mount point recorded first when
// none was and the folder is there and not empty.
AppResult<FolderState> folder_state(db::Connection& main_db, std::int64_t directory_id) {
  auto st =
      VARNICA_TRY(main_db.prepare("SELECT path, mount_point FROM watch_directories WHERE id = ?1"));
  st.bind(1, directory_id);
  if (!VARNICA_TRY(st.step()) || st.is_null(0)) return AppError::not_found("Directory not found");
  FolderState state{st.get_text(0), false};
  std::optional<std::string> mount_point = st.get_opt_text(1);
  // Ends the read before the UPDATE below runs on the same connection; path and mount point have
  // been copied out by now.
  st = {};
  if (!mount_point) {
    // An empty folder may be the bare mount point of an absent drive. Recording it then could
    // store "/" for /mnt/photos, and the drive would pass as online from then on.
    mount_point = folder_mount_point(state.path, /*require_entries=*/true);
    if (mount_point) store_mount_point(main_db, directory_id, *mount_point);
  }
  state.online = folder_drive_online(state.path, mount_point);
  return state;
}

}  // namespace

// Returns nothing when the folder cannot be listed or resolved, or when its mount is not there.
std::optional<std::string> folder_mount_point(const std::string& folder, bool require_entries) {
  const Listing listing = list_folder(folder);
  if (!listing.listed || (require_entries && !listing.has_entry)) return std::nullopt;
  std::error_code ec;
  // Links are resolved first so that the mount found is the one holding the data: a link in the
  // home folder to /mnt/disk/pics gives /mnt/disk.
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const platform::MountOf mount = platform::MountTable::system_mount_of(real, /*reread=*/true);
  if (!mount.mounted) return std::nullopt;
  return mount.mount_point.string();
}

// Accepts an empty folder, unlike folder_state. If no mount point can be found, null replaces the
// earlier value and folder_state may fill it in later.
void record_mount_point(db::Connection& main_db, std::int64_t directory_id,
                        const std::string& folder) {
  store_mount_point(main_db, directory_id, folder_mount_point(folder, /*require_entries=*/false));
}

bool folder_drive_online(const std::string& folder,
                         const std::optional<std::string>& recorded_mount_point) {
  // The recorded mount point is tested before the folder, because /mnt/photos can still exist as a
  // plain folder after its drive is gone. remember comes before the lookup so that the table knows
  // this path as a mount point even when it is no longer mounted.
  if (recorded_mount_point) {
    platform::MountTable::system().remember(*recorded_mount_point);
    if (!platform::MountTable::system_mount_of(*recorded_mount_point, /*reread=*/true).mounted) {
      return false;
    }
  }
  return platform::is_drive_online(folder);
}

// Asks for more than a present drive: the folder must also open for listing, so a folder deleted
// from an online drive is refused too. On success the stored path is returned.
AppResult<std::string> require_folder_online(db::Connection& main_db, std::int64_t directory_id) {
  FolderState state = VARNICA_TRY(folder_state(main_db, directory_id));
  if (!state.online || !list_folder(state.path).listed) {
    return AppError::bad_request(std::string(kDirectoryPathMissing));
  }
  return std::move(state.path);
}

// Not a pure query: folder_state may record a missing mount point on the way.
AppResult<bool> directory_drive_online(db::Library& library, std::int64_t directory_id) {
  auto main = VARNICA_TRY(main_connection(library));
  return VARNICA_TRY(folder_state(*main, directory_id)).online;
}

// Nothing is reported to the caller: without a connection or a statement it returns, and a failed
// step ends the reading while the rows gathered so far are still handled.
void remember_mount_points(db::Library& library) {
  auto main = library.pool->get();
  if (!main) return;
  // Rows are collected first so that the SELECT is finished before store_mount_point writes to the
  // same table.
  std::vector<std::tuple<std::int64_t, std::string, std::optional<std::string>>> rows;
  {
    auto st = (*main)->prepare("SELECT id, path, mount_point FROM watch_directories");
    if (!st) return;
    while (true) {
      auto more = st->step();
      if (!more || !*more) break;
      if (st->is_null(0) || st->is_null(1)) continue;
      rows.emplace_back(st->get_int64(0), st->get_text(1), st->get_opt_text(2));
    }
  }
  for (auto& [id, path, mount_point] : rows) {
    if (!mount_point) {
      mount_point = folder_mount_point(path, /*require_entries=*/true);
      if (mount_point) store_mount_point(**main, id, *mount_point);
    }
    if (mount_point) platform::MountTable::system().remember(*mount_point);
  }
}

AppResult<VerifyCounts> verify_directory_files(db::Library& library, std::int64_t directory_id,
                                               const Clock& clock) {
  bool offline = false;
  {
    auto main = VARNICA_TRY(main_connection(library));
    // Settled once for the whole directory, before any row changes; the main connection goes out
    // of scope before the folder store is opened.
    offline = !VARNICA_TRY(folder_state(*main, directory_id)).online;
  }
  auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
  return verify_directory_files(store, clock, offline);
}

AppResult<std::int64_t> clean_missing_files(db::Library& library, std::int64_t directory_id) {
  {
    auto main = VARNICA_TRY(main_connection(library));
    // Guards the precondition of the store overload: with the drive absent, its files would look
    // deleted and their rows would be removed.
    VARNICA_TRY(require_folder_online(*main, directory_id));
  }
  auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
  return clean_missing_files(store);
}

AppResult<void> remove_file_reference(db::Library& library, const std::string& path,
                                      std::int64_t directory_id) {
  {
    // A folder deleted with its files is no reason to keep their rows; an absent drive is.
    auto main = VARNICA_TRY(main_connection(library));
    if (!VARNICA_TRY(folder_state(*main, directory_id)).online) {
      return AppError::bad_request(std::string(kDirectoryPathMissing));
    }
  }
  auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
  return remove_file_reference(store, path);
}

namespace {

// True when `file`, with every link resolved (as far as it exists), is `folder` or lies
// inside it.
bool lies_under(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  // The file may not exist yet, so its missing tail is kept as written, whereas the folder above
  // has to exist.
  const fs::path target = fs::weakly_canonical(file, ec);
  if (ec) return false;
  auto r = root.begin(), t = target.begin();
  // Compares whole components, not text: /a/photos2 is outside /a/photos because photos2 differs
  // from photos, though the text begins alike.
  for (; r != root.end(); ++r, ++t) {
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

}  // namespace

// Gives false, not an error, when the directory has no row or path_from_client yields no path for
// it; a failed query is returned as an error.
AppResult<bool> lies_in_watched_directory(db::Library& library, std::int64_t directory_id,
                                          const fs::path& file) {
  auto conn = VARNICA_TRY(library.pool->get());
  const auto folder = VARNICA_TRY(conn->query_value<std::string>(
      "SELECT path FROM watch_directories WHERE id = ?1", directory_id));
  const auto folder_path = folder ? path_from_client(*folder) : std::nullopt;
  return folder_path && lies_under(file, *folder_path);
}

// The first folder in list order that knows the path wins. A folder whose store cannot be opened
// or queried is passed over, so an empty result does not prove that no folder records the path.
AppResult<std::optional<std::int64_t>> folder_recording(db::Library& library,
                                                        const std::string& path) {
  for (const folder_store::FolderEntry& folder : VARNICA_TRY(folder_store::list_folders(library))) {
    auto store = folder_store::FolderStore::open_as(library, folder.id, folder.storage);
    if (!store) continue;
    auto known = folder_store::known_path(*store, path);
    if (known && known->has_value()) return folder.id;
  }
  return std::nullopt;
}

// Does not look at the disk for the file, so the caller must already know it is missing. False
// means no folder was found recording it; an absent drive gives an error and the row stays.
AppResult<bool> forget_missing_file(db::Library& library, const std::string& path) {
  const auto folder = VARNICA_TRY(folder_recording(library, path));
  if (!folder) return false;
  VARNICA_TRY_VOID(remove_file_reference(library, path, *folder));
  return true;
}

// Checks neither file nor drive, leaving that judgement to the caller, and passes on the store's
// answer.
AppResult<bool> mark_file_missing(db::Library& library, std::int64_t directory_id,
                                  const std::string& path, const Clock& clock) {
  auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
  return VARNICA_TRY(folder_store::mark_file_missing(store, path, rfc3339_utc(clock.now())));
}

}  // namespace varnica::services
