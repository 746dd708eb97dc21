/*
 * Corrects the stored size of pictures and redraws thumbnails of stills that carry a rotation, for
 * the folders listed in orientation_checks. A row in that table is a debt: queueing turns each
 * into a task, and the task deletes it after going through the whole folder, or at once if the
 * folder is no longer watched. A run that is cancelled, fails or finds the drive offline leaves
 * the row, so a later queueing starts that folder again from its first picture. Repeating is
 * harmless to sizes, as only differing ones are written.
 */
#include "services/task_queue/orientation_task.hpp"

#include "core/log.hpp"
#include "platform/mounts.hpp"
#include "services/folder_store/import_rows.hpp"
#include "services/folder_store/tag_rows.hpp"
#include "services/importer/file_identity.hpp"
#include "services/importer/image_header.hpp"
#include "services/importer/import.hpp"
#include "services/importer/thumbnail_store.hpp"
#include "services/importer/thumbnails.hpp"
#include "services/task_queue/folder_progress.hpp"
#include "services/task_queue/payload.hpp"
#include "services/task_queue/task_store.hpp"
#include "services/video_preview/preview_frames.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

namespace varnica::services::task_queue {
namespace {

namespace fs = std::filesystem;

// After the completion of fresh imports, before their metadata and tags: the pictures are
// listed meanwhile, only sized or drawn wrongly.
constexpr std::int32_t kOrientationCheckPriority = 150;
constexpr std::uint64_t kProgressEvery = 10;
constexpr std::string_view kPhase = "orientation";

struct OwedFolder {
  std::int64_t id = 0;
  std::string path;
};

AppResult<std::vector<OwedFolder>> owed_folders(db::Library& library) {
  auto conn = VARNICA_TRY(library.pool->get());
  // Rows of folders no longer watched are removed first. The join below would merely hide them,
  // and they would stay in the table.
  VARNICA_TRY(conn->execute(
      "DELETE FROM orientation_checks WHERE directory_id NOT IN (SELECT id FROM "
      "watch_directories)"));
  auto st = VARNICA_TRY(conn->prepare(
      "SELECT w.id, w.path FROM orientation_checks c JOIN watch_directories w ON w.id = "
      "c.directory_id ORDER BY w.id"));
  std::vector<OwedFolder> owed;
  while (VARNICA_TRY(st.step())) {
    if (st.is_integer(0) && st.is_text(1)) owed.push_back({st.get_int64(0), st.get_text(1)});
  }
  return owed;
}

// The folder owes the check no more.
AppResult<void> forget_owed(db::Connection& main, std::int64_t directory_id) {
  VARNICA_TRY(main.execute("DELETE FROM orientation_checks WHERE directory_id = ?1", directory_id));
  return {};
}

struct CheckedPicture {
  std::int64_t image_id = 0;
  std::string file_hash;
  std::string path;
  importer::Dimensions stored;
};

struct CheckCounts {
  std::uint64_t resized = 0;
  std::uint64_t redrawn = 0;
};

// A file system error gives false instead of an exception, so a path that cannot be examined is
// skipped like a missing one.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Records the picture's size as shown and redraws the thumbnail of a turned still, when its
// file still holds the recorded content.
AppResult<void> check_picture(folder_store::FolderStore& store, const CheckedPicture& picture,
                              CheckCounts& counts) {
  if (!is_file(picture.path)) return {};
  const auto shown = importer::media_dimensions(picture.path);
  // For a photo stored as 4000 by 3000 pixels but shown after a quarter turn, a row holding 4000 x
  // 3000 differs from 3000 x 4000 and is updated. When no size can be read, the row keeps its own.
  if (shown && *shown != picture.stored) {
    VARNICA_TRY(folder_store::set_image_columns(
        store, picture.image_id,
        {{"width", static_cast<std::int64_t>(shown->width)},
         {"height", static_cast<std::int64_t>(shown->height)}}));
    ++counts.resized;
  }
  if (importer::is_video_file(picture.path)) return {};  // FFmpeg drew its frame upright
  // In EXIF, 1 means the pixels are already upright, so turning plays no part in such a thumbnail.
  if (importer::file_orientation(picture.path) == 1) return {};
  // The thumbnail's path comes from the first 16 characters of the recorded hash. Drawing a file
  // whose content has since changed would put another picture under that hash, hence the hash
  // comparison below. It runs last, only when there is a thumbnail to replace.
  const auto thumbnail = importer::thumbnail_path(store.library().thumbnails_dir(),
                                                  std::string_view(picture.file_hash).substr(0, 16));
  // A missing thumbnail is the completion task's to make; a changed file is imported anew.
  if (!thumbnail || !is_file(*thumbnail) ||
      !video_preview::file_matches_hash(picture.path, picture.file_hash)) {
    return {};
  }
  // A failed redraw is not an error: it is left out of the count and the check goes on.
  if (importer::generate_image_thumbnail(picture.path, thumbnail->string(),
                                         importer::kImportThumbnailSize)) {
    ++counts.redrawn;
  }
  return {};
}

}  // namespace

std::size_t queue_orientation_checks(const db::LibraryRegistry& libraries, WakeSignal& wake) {
  std::size_t queued = 0;
  for (const auto& library : libraries.all_libraries()) {
    const auto owed = owed_folders(*library);
    if (!owed) {
      log_error(kLogTarget, fmt::format("[TaskQueue] Orientation checks of library {} not read: {}",
                                        library->name, owed.error().text()));
      continue;
    }
    for (const OwedFolder& folder : *owed) {
      const nlohmann::json payload = {{"directory_id", folder.id},
                                      {"directory_path", folder.path},
                                      {"library_id", library->uuid}};
      const auto id = enqueue_task(*libraries.primary(), wake, kTaskCorrectOrientation, payload,
                                   kOrientationCheckPriority);
      if (!id) {
        log_error(kLogTarget,
                  fmt::format("[TaskQueue] Orientation check of directory #{} not queued: {}",
                              folder.id, id.error().text()));
      } else if (*id) {
        // An enqueue can succeed without yielding an id, and that case is not counted.
        ++queued;
      }
    }
  }
  return queued;
}

AppResult<void> run_orientation_check(const TaskContext& ctx, db::Library& library,
                                      const nlohmann::json& payload,
                                      const CancellationToken& token) {
  const auto directory_id = payload_int(payload, "directory_id");
  if (!directory_id) return AppError::internal("Missing directory_id");
  // Without this test, an offline drive would make each file look missing, check_picture would
  // skip them all, and the debt would be deleted with nothing checked. Returning here keeps the
  // row. A payload without a path skips the test.
  if (const auto path = payload_text(payload, "directory_path");
      path && !platform::is_drive_online(*path)) {
    log_info(kLogTarget,
             fmt::format("[TaskQueue] Skipping correct_orientation for directory #{} — drive offline",
                         *directory_id));
    return {};
  }
  auto opened = folder_store::FolderStore::open(library, *directory_id);
  if (!opened && opened.error().kind() == AppError::Kind::NotFound) {
    return forget_owed(*VARNICA_TRY(library.pool->get()), *directory_id);
  }
  auto store = VARNICA_TRY(std::move(opened));

  // The list is completed before any picture is checked, so no row is updated during the walk and
  // the total is known for the progress messages.
  std::vector<CheckedPicture> pictures;
  VARNICA_TRY_VOID(folder_store::each_present_picture(
      store, folder_store::PictureSet::All, [&](folder_store::PresentPicture&& p) {
        // A picture without a size yet gets it from the completion task.
        if (!p.width || !p.height) return;
        pictures.push_back({p.image_id, std::move(p.file_hash), std::move(p.original_path),
                            {static_cast<std::uint32_t>(*p.width),
                             static_cast<std::uint32_t>(*p.height)}});
      }));
  const FolderProgress progress(ctx, kTaskCorrectOrientation, library, *directory_id);
  const std::uint64_t total = pictures.size();
  progress.send(kPhase, 0, total);
  CheckCounts counts;
  std::uint64_t processed = 0;
  for (const CheckedPicture& picture : pictures) {
    // Cancelling returns success but skips forget_owed, so the folder still owes its check.
    if (token.is_cancelled()) {
      log_info(kLogTarget, "[TaskQueue] Orientation check cancelled");
      return {};
    }
    VARNICA_TRY_VOID(check_picture(store, picture, counts));
    ++processed;
    // With 25 pictures, progress goes out at 10, 20 and 25; the second condition supplies the last
    // one when the total is not a multiple of 10.
    if (processed % kProgressEvery == 0 || processed == total) progress.send(kPhase, processed, total);
  }
  // This must stay after the loop, since an error from any picture has to leave the debt in place.
  // An empty folder comes straight here and is settled.
  VARNICA_TRY_VOID(forget_owed(*VARNICA_TRY(store.main()), *directory_id));
  log_info(kLogTarget,
           fmt::format("[TaskQueue] Orientation check of directory #{}: {} sizes corrected, {} "
                       "thumbnails redrawn",
                       *directory_id, counts.resized, counts.redrawn));
  return {};
}

}  // namespace varnica::services::task_queue
