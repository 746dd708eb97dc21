#include "services/task_queue/age_queueing.hpp"

#include "services/importer/file_identity.hpp"
#include "services/task_queue/task_store.hpp"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <utility>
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
  // A directory without a database has no image to queue; none is made for it.
  auto pool = VARNICA_TRY(library.directory_dbs.get_existing_directory_pool(directory_id));
  if (!pool) return 0u;
  std::vector<std::pair<std::int64_t, std::string>> images;
  {
    auto conn = VARNICA_TRY(pool->get());
    auto st = VARNICA_TRY(conn->prepare(
        "SELECT i.id, f.original_path FROM images i JOIN image_files f ON f.image_id = i.id "
        "WHERE i.age_detection_data IS NULL AND f.file_exists = 1 AND "
        "COALESCE(f.file_status, '') != 'drive_offline' GROUP BY i.id"));
    while (VARNICA_TRY(st.step())) {
      if (st.column_type(0) != SQLITE_INTEGER || st.column_type(1) != SQLITE_TEXT) continue;
      std::string path = st.get_text(1);
      if (importer::is_video_file(path)) continue;
      images.emplace_back(st.get_int64(0), std::move(path));
    }
  }
  std::uint32_t queued = 0;
  for (const auto& [image_id, path] : images) {
    nlohmann::json payload = {{"image_id", image_id},
                              {"directory_id", directory_id},
                              {"image_path", path},
                              {"library_id", library.uuid}};
    auto id = VARNICA_TRY(
        enqueue_task(queue_library, wake, kTaskAgeDetect, payload, kAgeDetectDirectoryPriority, image_id));
    if (id) ++queued;
  }
  return queued;
}

}  // namespace varnica::services::task_queue
