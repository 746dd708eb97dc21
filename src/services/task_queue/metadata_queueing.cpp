#include "services/task_queue/metadata_queueing.hpp"

#include "core/log.hpp"
#include "db/directory_db.hpp"
#include "services/importer/import.hpp"
#include "services/metadata/png_text.hpp"

#include <algorithm>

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

namespace {

AppResult<std::size_t> requeue_unread(const db::Library& primary, WakeSignal& wake, db::Library& library,
                                      std::int64_t directory_id, std::int64_t up_to_id) {
  auto pool = VARNICA_TRY(library.directory_dbs.get_existing_directory_pool(directory_id));
  if (!pool) return std::size_t{0};
  std::vector<ImageTask> tasks;
  {
    auto conn = VARNICA_TRY(pool->get());
    auto st = VARNICA_TRY(conn->prepare(
        "SELECT i.id, MIN(f.original_path) FROM images i JOIN image_files f ON f.image_id = i.id "
        "WHERE i.metadata_read = 0 AND i.id <= ?1 AND f.file_exists = 1 AND f.file_status = 'available' "
        "GROUP BY i.id"));
    st.bind(1, up_to_id);
    while (VARNICA_TRY(st.step())) {
      if (!st.is_integer(0) || !st.is_text(1)) continue;
      const std::int64_t image_id = st.get_int64(0);
      tasks.push_back({metadata_task_payload(library, directory_id, image_id, st.get_text(1)), image_id});
    }
  }
  std::size_t queued = 0;
  // In batches, so the queue's other writers wait for no more than one.
  for (std::size_t start = 0; start < tasks.size(); start += kMetadataBatchSize) {
    const auto first = tasks.begin() + static_cast<std::ptrdiff_t>(start);
    const std::vector<ImageTask> batch(first, first + static_cast<std::ptrdiff_t>(
                                                          std::min(kMetadataBatchSize, tasks.size() - start)));
    queued += VARNICA_TRY(enqueue_image_tasks(primary, wake, kTaskExtractMetadata, batch, kImportMetadataPriority));
  }
  return queued;
}

}  // namespace

std::size_t requeue_unread_metadata(const db::Library& primary, WakeSignal& wake, db::Library& library,
                                    std::int64_t directory_id, std::int64_t up_to_id) {
  auto queued = requeue_unread(primary, wake, library, directory_id, up_to_id);
  if (!queued) {
    log_warn(kLogTarget, fmt::format("[TaskQueue] Failed to queue unread metadata for directory #{}: {}",
                                     directory_id, queued.error().text()));
    return 0;
  }
  if (*queued > 0) {
    log_info(kLogTarget, fmt::format("[TaskQueue] Queued {} metadata extraction(s) not yet read for directory #{}",
                                     *queued, directory_id));
  }
  return *queued;
}

void requeue_all_unread_metadata(const db::LibraryRegistry& libraries, WakeSignal& wake) {
  const auto primary = libraries.primary();
  for (const auto& library : libraries.all_libraries()) {
    for (std::int64_t id : db::list_directory_db_ids(library->directory_dbs.directories_dir()))
      requeue_unread_metadata(*primary, wake, *library, id);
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
  std::optional<ImageTask> task = imported_metadata_task(library, outcome, path);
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
    // A lack of space ends the scan with that failure, which the queue reports once a burst.
    if (!is_storage_full(queued.error())) {
      log_warn(kLogTarget,
               fmt::format("[TaskQueue] Failed to queue metadata extraction for {} images: {}",
                           tasks_.size(), queued.error().text()));
    }
    // Try again a batch or a wait later, not at every file.
    due_size_ = tasks_.size() + size_;
    oldest_ = std::chrono::steady_clock::now();
    failure_ = queued.error();
    return;
  }
  tasks_.clear();
  failure_.reset();
  due_size_ = size_;
}

}  // namespace varnica::services::task_queue
