// Queueing the metadata extraction of pictures the importer has just recorded, so their
// generation settings appear without a further request: one task per new image, alone
// (watcher, upload, single-file import) or in batches (a directory scan). Blocking; call
// from blocking jobs. A MetadataTaskBatch belongs to one thread; the rest is thread-safe.
#pragma once
#include "db/library.hpp"
#include "services/task_queue/control.hpp"
#include "services/task_queue/task_store.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace varnica::services::importer {
struct ImportOutcome;
}

namespace varnica::services::task_queue {

// After the directory's import completion (200), before age detection (10) and tagging.
inline constexpr std::int32_t kImportMetadataPriority = 100;

// A scan's tasks are queued in transactions of this many, or sooner once the oldest
// waiting one has waited kMetadataBatchWait.
inline constexpr std::size_t kMetadataBatchSize = 256;
inline constexpr std::chrono::milliseconds kMetadataBatchWait{1000};

// The payload of an "extract_metadata" task for the file `path` of image `image_id` in
// directory `directory_id` of `library` (named by its uuid).
nlohmann::json metadata_task_payload(const db::Library& library, std::int64_t directory_id,
                                     std::int64_t image_id, const std::string& path);

// The task for what the import of `path` into `library` gave: nothing unless it recorded a
// new image of a PNG file (only PNG text chunks are read, so any other file would cost a
// task that finds nothing).
std::optional<ImageTask> imported_metadata_task(const db::Library& library,
                                                const importer::ImportOutcome& outcome,
                                                const std::string& path);

// Queues the task of imported_metadata_task, if any, in the queue of `primary`. A failure
// is logged, not returned: the image stays imported, and re-extraction can still read it.
void queue_imported_metadata(const db::Library& primary, WakeSignal& wake,
                             const db::Library& library, const importer::ImportOutcome& outcome,
                             const std::string& path);

// Queues again the metadata task of every image of directory `directory_id` of `library` whose
// row is not marked read and whose file is available: one lost to a kill between the row and
// its task (a scan's batch, a watcher's single import). A task still waiting is not doubled.
// Returns how many were queued; the folder's pictures are read in whichever store keeps them. A failure is logged,
// not returned: the rows stay unread, and the next scan or start tries again.
// Only rows up to `up_to_id`: a scan passes the last id from before it began, so a row a
// watcher import is still queueing the task of is left to it.
std::size_t requeue_unread_metadata(const db::Library& primary, WakeSignal& wake, db::Library& library,
                                    std::int64_t directory_id,
                                    std::int64_t up_to_id = std::numeric_limits<std::int64_t>::max());

// requeue_unread_metadata for every watched folder of every library, at start-up.
void requeue_all_unread_metadata(const db::LibraryRegistry& libraries, WakeSignal& wake);

// Gathers the tasks of a scan's imports and queues them a batch at a time, each batch one
// short transaction, so the queue's other writers (claims, finishes, cancels) wait for no more
// than one batch. Tasks a failed batch could not write are kept for the next one.
class MetadataTaskBatch {
 public:
  MetadataTaskBatch(const db::Library& primary, WakeSignal& wake,
                    std::size_t size = kMetadataBatchSize,
                    std::chrono::milliseconds wait = kMetadataBatchWait);
  MetadataTaskBatch(const MetadataTaskBatch&) = delete;
  MetadataTaskBatch& operator=(const MetadataTaskBatch&) = delete;
  // Queues what is left.
  ~MetadataTaskBatch();

  // Takes the task of one import's outcome (if it has one) and queues the batch when it is
  // full or its oldest task has waited long enough. Call it for every import, so the wait is
  // kept even while only other files are found.
  void add(const db::Library& library, const importer::ImportOutcome& outcome,
           const std::string& path);
  void flush();
  // Why the tasks still held could not be queued, when some are.
  const std::optional<AppError>& unqueued() const { return failure_; }

 private:
  const db::Library& primary_;
  WakeSignal& wake_;
  std::size_t size_;
  std::chrono::milliseconds wait_;
  std::size_t due_size_;  // after a failed batch, a full batch more
  std::vector<ImageTask> tasks_;
  std::chrono::steady_clock::time_point oldest_;
  std::optional<AppError> failure_;
};

}  // namespace varnica::services::task_queue
