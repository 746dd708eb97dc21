/*
 * Queues one age-detection task per still picture of a folder, in three steps: read the folder's
 * flag, collect the candidate pictures, then insert the tasks. The first two steps sit in their
 * own blocks, so the connection and the folder store are released before the next step starts.
 */
#include "services/task_queue/age_queueing.hpp"

#include "services/folder_store/tag_rows.hpp"
#include "services/importer/file_identity.hpp"
#include "services/task_queue/task_store.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace varnica::services::task_queue {

AppResult<std::uint32_t> enqueue_age_detection_for_directory(db::Library& queue_library, WakeSignal& wake,
                                                             db::Library& library,
                                                             std::int64_t directory_id) {
  {
    auto conn = VARNICA_TRY(library.pool->get());
    auto flag = VARNICA_TRY(
        conn->query_value<std::int64_t>("SELECT auto_age_detect FROM watch_directories WHERE id = ?1", directory_id));
    if (!flag) {
      return AppError::internal("Database error: no watched directory #" + std::to_string(directory_id));
    }
    if (*flag == 0) return 0u;
  }
  std::vector<folder_store::PictureFile> images;
  {
    auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
    for (auto& row : VARNICA_TRY(folder_store::unanalysed_pictures(store))) {
      // Videos are dropped here because run_age_detect_task would finish them without storing
      // anything.
      if (!importer::is_video_file(row.path)) images.push_back(std::move(row));
    }
  }
  std::uint32_t queued = 0;
  for (const auto& [image_id, path] : images) {
    nlohmann::json payload = {{"image_id", image_id},
                              {"directory_id", directory_id},
                              {"image_path", path},
                              {"library_id", library.uuid}};
    // A failing insert returns at once; tasks inserted earlier in the loop stay queued.
    auto id = VARNICA_TRY(enqueue_task(queue_library, wake, kTaskAgeDetect, payload,
                                       kAgeDetectDirectoryPriority, image_id, &library));
    // An empty id means no new task was inserted, so it does not count.
    if (id) ++queued;
  }
  return queued;
}

}  // namespace varnica::services::task_queue
