/*
 * Reads the image id and path of each existing file from the folder's store, then hands one task
 * per row to the caller's enqueue function. One refused task does not end the run; only a failure
 * to read the rows does.
 */
#include "services/directories/maintenance/reextract.hpp"

#include "core/log.hpp"
#include "services/directories/maintenance/common.hpp"
#include "services/directories/record.hpp"
#include "services/folder_store/maintenance_rows.hpp"
#include "services/task_queue/metadata_queueing.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace varnica::services::directories::maintenance {

AppResult<nlohmann::json> queue_metadata_reextraction(db::Library& library,
                                                      std::int64_t directory_id,
                                                      const EnqueueTask& enqueue) {
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    // The inner scope releases the store before the first task is queued; the rows are kept in
    // memory instead.
    auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
    rows = VARNICA_TRY(folder_store::existing_files(store));
  }

  std::int64_t queued = 0;
  for (const auto& [image_id, path] : rows) {
    const nlohmann::json payload =
        services::task_queue::metadata_task_payload(library, directory_id, image_id, path);
    // The image id is passed as the key that keeps a second equivalent task from being queued.
    auto task = enqueue("extract_metadata", payload, 1, image_id);
    if (!task) {
      log_warn(kLogTarget,
               fmt::format("[ReextractMetadata] Failed to enqueue task for image #{}: {}", image_id,
                           app_error_text(task.error())));
    } else if (*task) {
      // An empty result means that such a task already waits, so "queued" may be lower than
      // "total_images" without any failure.
      ++queued;
    }
  }
  return nlohmann::json{
      {"directory_id", directory_id},
      {"message", fmt::format("Queued metadata extraction for {} images", queued)},
      {"queued", queued},
      {"total_images", static_cast<std::int64_t>(rows.size())}};
}

}  // namespace varnica::services::directories::maintenance
