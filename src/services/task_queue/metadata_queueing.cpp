#include "services/task_queue/metadata_queueing.hpp"

#include "core/log.hpp"
#include "services/importer/import.hpp"
#include "services/metadata/png_text.hpp"

#include <fmt/format.h>

namespace varnica::services::task_queue {

nlohmann::json metadata_task_payload(const db::Library& library, std::int64_t directory_id,
                                     std::int64_t image_id, const std::string& path) {
  return {{"directory_id", directory_id},
          {"image_id", image_id},
          {"image_path", path},
          {"library_id", library.uuid}};
}

std::optional<ImageTask> imported_metadata_task(const db::Library& library,
                                                const importer::ImportOutcome& outcome,
                                                const std::string& path) {
  if (outcome.status != importer::ImportStatus::Imported || !outcome.image_id) return std::nullopt;
  if (!metadata::is_png_path(path)) return std::nullopt;
  return ImageTask{metadata_task_payload(library, outcome.directory_id, *outcome.image_id, path),
                   *outcome.image_id};
}

void queue_imported_metadata(const db::Library& primary, WakeSignal& wake,
                             const db::Library& library, const importer::ImportOutcome& outcome,
                             const std::string& path) {
  const auto task = imported_metadata_task(library, outcome, path);
  if (!task) return;
  auto queued = enqueue_task(primary, wake, kTaskExtractMetadata, task->payload,
                             kImportMetadataPriority, task->image_id);
  if (!queued) {
    log_warn(kLogTarget,
             fmt::format("[TaskQueue] Failed to queue metadata extraction for image #{}: {}",
                         task->image_id, queued.error().text()));
  }
}

MetadataTaskBatch::MetadataTaskBatch(const db::Library& primary, WakeSignal& wake, std::size_t size,
                                     std::chrono::milliseconds wait)
    : primary_(primary), wake_(wake), size_(size), wait_(wait), due_size_(size) {}

MetadataTaskBatch::~MetadataTaskBatch() {
  flush();
}

void MetadataTaskBatch::add(const db::Library& library, const importer::ImportOutcome& outcome,
                            const std::string& path) {
  // A scan that finds an image recorded by a fast import whose completion never ran may be
  // the rerun of a scan cut short (a kill) before its batch was queued: queued again, which
  // changes nothing when the first one is still waiting.
  std::optional<ImageTask> task = imported_metadata_task(library, outcome, path);
  if (!task && outcome.status == importer::ImportStatus::Duplicate && outcome.import_pending &&
      outcome.image_id && metadata::is_png_path(path)) {
    task = ImageTask{metadata_task_payload(library, outcome.directory_id, *outcome.image_id, path),
                     *outcome.image_id};
  }
  if (task) {
    if (tasks_.empty()) oldest_ = std::chrono::steady_clock::now();
    tasks_.push_back(std::move(*task));
  }
  if (tasks_.empty()) return;
  if (tasks_.size() >= due_size_ || std::chrono::steady_clock::now() - oldest_ >= wait_) flush();
}

void MetadataTaskBatch::flush() {
  if (tasks_.empty()) return;
  auto queued =
      enqueue_image_tasks(primary_, wake_, kTaskExtractMetadata, tasks_, kImportMetadataPriority);
  if (!queued) {
    log_warn(kLogTarget,
             fmt::format("[TaskQueue] Failed to queue metadata extraction for {} images: {}",
                         tasks_.size(), queued.error().text()));
    // Try again a batch or a wait later, not at every file.
    due_size_ = tasks_.size() + size_;
    oldest_ = std::chrono::steady_clock::now();
    return;
  }
  tasks_.clear();
  due_size_ = size_;
}

}  // namespace varnica::services::task_queue
