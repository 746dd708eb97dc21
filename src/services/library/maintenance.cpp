#include "services/library/maintenance.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "services/file_tracker.hpp"
#include "services/folder_store/library_rows.hpp"
#include "services/importer/thumbnails.hpp"
#include "services/task_queue/task_store.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string_view>

namespace varnica::services::library {
namespace tq = services::task_queue;
namespace fs = std::filesystem;
using folder_store::FolderStore;

namespace {

constexpr std::string_view kLogTarget = "varnica_lib::routes::library";
constexpr std::int32_t kImageTaskPriority = 5;
constexpr std::uint32_t kThumbnailSize = 400;
constexpr std::array<std::string_view, 5> kVideoExtensions = {"mp4", "mov", "avi", "mkv", "webm"};

// Calls `visit(store)` for folder `only` when given, else for every folder of the library in
// id order; a folder whose store does not open is left out silently. The first error of
// `visit` ends the walk and is returned.
template <class Visit>
AppResult<void> walk_folders(db::Library& library, std::optional<std::int64_t> only,
                             Visit&& visit) {
  if (only) {
    auto store = FolderStore::open(library, *only);
    if (store) VARNICA_TRY_VOID(visit(*store));
    return {};
  }
  for (const folder_store::FolderEntry& folder : VARNICA_TRY(folder_store::list_folders(library))) {
    auto store = FolderStore::open_as(library, folder.id, folder.storage);
    if (store) VARNICA_TRY_VOID(visit(*store));
  }
  return {};
}

// Queues one `task_type` task per picture that `select` gives in each walked folder of the
// `visible` ones, addressed by that folder; a picture of the main database that several
// folders hold is queued once. Gives the number of tasks newly stored; an enqueue failure
// skips that picture.
template <class Select>
AppResult<std::int64_t> queue_image_tasks(const db::Library& queue, tq::WakeSignal& wake,
                                          db::Library& library, std::optional<std::int64_t> only,
                                          const access::VisibleDirectories& visible,
                                          Select&& select, std::string_view task_type) {
  // Folder and picture ids repeat between libraries, so a task for a picture of a library
  // other than the queue's own names that library.
  const bool other_library = library.uuid != queue.uuid;
  std::int64_t queued = 0;
  std::set<std::int64_t> main_pictures;
  VARNICA_TRY_VOID(walk_folders(library, only, [&](FolderStore& store) -> AppResult<void> {
    if (visible && !visible->contains(store.directory_id())) return {};
    const std::vector<std::int64_t> images = VARNICA_TRY(select(store));
    for (std::int64_t image_id : images) {
      if (store.in_main() && !main_pictures.insert(image_id).second) continue;
      nlohmann::json payload = {{"image_id", image_id}, {"directory_id", store.directory_id()}};
      if (other_library) payload["library_id"] = library.uuid;
      auto task =
          tq::enqueue_task(queue, wake, task_type, payload, kImageTaskPriority, image_id, &library);
      if (task && *task) ++queued;
    }
    return {};
  }));
  return queued;
}

bool is_video_file(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  ext = ascii_lower(ext);
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) != kVideoExtensions.end();
}

// Forgets the folder's file rows whose files are gone, as the file tracker does. Refuses as
// require_folder_online does, so an absent drive forgets nothing.
AppResult<std::int64_t> clean_folder(FolderStore& store) {
  VARNICA_TRY(require_folder_online(*VARNICA_TRY(store.main()), store.directory_id()));
  return clean_missing_files(store);
}

}  // namespace

AppResult<std::int64_t> queue_untagged_tagging(const db::Library& queue, tq::WakeSignal& wake,
                                               db::Library& library,
                                               std::optional<std::int64_t> only,
                                               const access::VisibleDirectories& visible) {
  return queue_image_tasks(queue, wake, library, only, visible, folder_store::untagged_image_ids,
                           tq::kTaskTag);
}

AppResult<std::int64_t> queue_age_detection(const db::Library& queue, tq::WakeSignal& wake,
                                            db::Library& library) {
  return queue_image_tasks(
      queue, wake, library, std::nullopt, std::nullopt,
      [](FolderStore& store) { return store.image_ids(); }, tq::kTaskAgeDetect);
}

AppResult<std::int64_t> clean_missing_references(db::Library& library) {
  std::int64_t removed = 0;
  VARNICA_TRY_VOID(walk_folders(library, std::nullopt, [&](FolderStore& store) -> AppResult<void> {
    auto n = clean_folder(store);
    if (n) {
      removed += *n;
    } else {
      log_error(kLogTarget, fmt::format("[Maintenance] Clean failed for dir {}: {}",
                                        store.directory_id(), n.error().text()));
    }
    return {};
  }));
  return removed;
}

AppResult<ThumbnailRegeneration> regenerate_missing_thumbnails(db::Library& library,
                                                               std::optional<std::int64_t> only) {
  const auto writable = library.writable_thumbnails_dir();
  if (!writable) return AppError::internal(db::library_unavailable_message(library.root.string()));
  const fs::path& thumbnails = *writable;

  ThumbnailRegeneration out;
  VARNICA_TRY_VOID(walk_folders(library, only, [&](FolderStore& store) -> AppResult<void> {
    auto rows = folder_store::thumbnail_sources(store);
    if (!rows) return {};  // the folder is left out
    for (const auto& [hash, source] : *rows) {
      const fs::path target = services::thumbnail_file(thumbnails, hash);
      std::error_code exists_ec;
      if (fs::exists(target, exists_ec)) continue;
      ++out.missing;
      const bool made = is_video_file(source) ? services::importer::generate_video_thumbnail(
                                                    source, target.string(), kThumbnailSize)
                                              : services::importer::generate_image_thumbnail(
                                                    source, target.string(), kThumbnailSize);
      ++(made ? out.regenerated : out.failed);
    }
    return {};
  }));
  return out;
}

}  // namespace varnica::services::library
