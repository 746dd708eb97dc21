/*
 * Turns freshly imported pictures and rows not yet marked read into extraction tasks, which go to
 * the primary library's queue at one priority. A single import queues its task directly, a scan
 * hands each outcome to a batch that writes many at once, and a requeue pass lists a folder's
 * unread rows and queues them again. The payload carries the uuid of the library that owns the
 * image, since that need not be the primary one. Queue errors are logged rather than returned, and
 * the batch also keeps its unwritten tasks for another try.
 */
#include "services/task_queue/metadata_queueing.hpp"

#include "core/log.hpp"
#include "services/folder_store/tag_rows.hpp"
#include "services/importer/import.hpp"
#include "services/metadata/png_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace varnica::services::task_queue {

// run_extract_metadata_task reads the ids and the path back by these names, so a key renamed here
// must change there too. It takes the absent complete_import as false.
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
  std::vector<ImageTask> tasks;
  {
    // The block ends the store's life before the first enqueue, so it is not held open while the
    // queue is written.
    auto store = VARNICA_TRY(folder_store::FolderStore::open(library, directory_id));
    for (const auto& [image_id, path] : VARNICA_TRY(folder_store::unread_metadata_pictures(store, up_to_id))) {
      tasks.push_back({metadata_task_payload(library, directory_id, image_id, path), image_id});
    }
  }
  std::size_t queued = 0;
  // In batches, so the queue's other writers wait for no more than one.
  for (std::size_t start = 0; start < tasks.size(); start += kMetadataBatchSize) {
    // With 600 tasks and batches of 256, start takes 0, 256 and 512, and std::min cuts the last
    // batch to 600 - 512 = 88.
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
    auto folders = folder_store::list_folders(*library);
    if (!folders) {
      log_warn(kLogTarget, fmt::format("[TaskQueue] Failed to list the folders of library {} for unread metadata: {}",
                                       library->uuid, folders.error().text()));
      continue;
    }
    // No id limit is passed, so unread rows of any id qualify. The count is dropped because the
    // call logs it itself.
    for (const auto& folder : *folders) requeue_unread_metadata(*primary, wake, *library, folder.id);
  }
}

MetadataTaskBatch::MetadataTaskBatch(const db::Library& primary, WakeSignal& wake, std::size_t size,
                                     std::chrono::milliseconds wait)
    : primary_(primary), wake_(wake), size_(size), wait_(wait), due_size_(size) {}

MetadataTaskBatch::~MetadataTaskBatch() {
  // A failure here can no longer be seen through unqueued(), and the held tasks go with the
  // object. A caller that needs to know must flush and ask before destruction.
  flush();
}

void MetadataTaskBatch::add(const db::Library& library, const importer::ImportOutcome& outcome,
                            const std::string& path) {
  std::optional<ImageTask> task = imported_metadata_task(library, outcome, path);
  if (task) {
    // The clock starts with the first task of an empty batch and later tasks do not move it, so it
    // gives the age of the oldest.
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
    // The clock must restart too, or the wait test in add would hold at the very next import. With
    // size_ 256, a batch that fails at 256 tasks is due again at 512, and one that fails at 40 is
    // due at 296, or either after a further wait.
    oldest_ = std::chrono::steady_clock::now();
    failure_ = queued.error();
    return;
  }
  // Tasks are dropped only once the queue took them. The due size falls back as well, or later
  // batches would stay larger.
  tasks_.clear();
  failure_.reset();
  due_size_ = size_;
}

}  // namespace varnica::services::task_queue
