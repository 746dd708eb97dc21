/*
 * Completes the import of one image: it hashes the whole file, stores the hash and dimensions in
 * the folder's store, then makes the thumbnail named after that hash. The row is updated before
 * the thumbnail is tried, so a failed thumbnail leaves the new hash in place. The helpers for the
 * thumbnail's path, rendering and disk space also serve the pass over a whole folder.
 */
#include "services/task_queue/image_import.hpp"

#include "services/folder_store/folder_store.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/import.hpp"
#include "services/importer/thumbnail_failures.hpp"
#include "services/importer/thumbnail_store.hpp"
#include "services/importer/thumbnails.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

namespace varnica::services::task_queue {

namespace fs = std::filesystem;

std::optional<fs::path> thumbnail_file(db::Library& library, std::string_view file_hash) {
  return importer::thumbnail_path(library.thumbnails_dir(), file_hash.substr(0, 16));
}

bool make_thumbnail(const std::string& source, const fs::path& thumbnail) {
  if (importer::is_video_file(source)) {
    return importer::generate_video_thumbnail(source, thumbnail.string(),
                                              importer::kImportThumbnailSize);
  }
  return importer::generate_image_thumbnail(source, thumbnail.string(),
                                            importer::kImportThumbnailSize);
}

bool thumbnails_short_of_space(db::Library& library) {
  // A thumbnail and its temporary take a few kilobytes; this leaves a wide margin.
  constexpr std::uint64_t kThumbnailRoom = 1 << 20;
  struct statvfs st;
  // If the file system cannot be asked, the answer is false and a failure is put down to the
  // picture.
  if (::statvfs(library.thumbnails_dir().c_str(), &st) != 0) return false;
  // f_bavail counts blocks of f_frsize bytes open to unprivileged processes; with 4096-byte
  // blocks, 255 free ones are too few and 256 are enough.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize < kThumbnailRoom;
}

AppError thumbnails_out_of_space(std::size_t count) {
  return AppError::internal(
      fmt::format("{} thumbnail(s) not written: No space left on device", count));
}

AppResult<void> complete_image_import(const std::string& path, db::Library& library,
                                      std::int64_t image_id, std::int64_t directory_id) {
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) return {};
  auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
  // A picture gone from the folder since the task was queued has nothing left to complete.
  if (!VARNICA_TRY(store.holds_image(image_id))) return {};
  db::Connection& conn = store.conn();
  auto hash = importer::hash_whole_file(path);
  if (!hash) return AppError::from_hash_io(hash.error().message);
  if (auto size = importer::media_dimensions(path)) {
    VARNICA_TRY(conn.execute(
        "UPDATE images SET file_hash = ?1, width = ?2, height = ?3 WHERE id = ?4", *hash,
        static_cast<std::int64_t>(size->width), static_cast<std::int64_t>(size->height), image_id));
  } else {
    // Without readable dimensions the row keeps the width and height it had.
    VARNICA_TRY(conn.execute("UPDATE images SET file_hash = ?1 WHERE id = ?2", *hash, image_id));
  }
  if (!library.writable_thumbnails_dir()) return {};
  // Files of equal content share a hash and therefore a thumbnail, so one that exists is kept.
  if (auto thumbnail = thumbnail_file(library, *hash);
      thumbnail && !fs::exists(*thumbnail, ec) &&
      !importer::thumbnail_failed_before(conn, *hash, path)) {
    if (!make_thumbnail(path, *thumbnail)) {
      // Space is checked before the failure is remembered, because a remembered failure would keep
      // later runs from trying this picture again.
      if (thumbnails_short_of_space(library)) return thumbnails_out_of_space(1);
      importer::remember_thumbnail_failure(conn, *hash, path);
    }
  }
  return {};
}

}  // namespace varnica::services::task_queue
