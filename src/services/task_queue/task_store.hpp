// The persistent task list: the `task_queue` table of the primary library's main database.
// Enqueueing with de-duplication, claiming the next due task, recording a run's outcome
// with retry and back-off, and the start-up reset. Blocking functions (run them on the
// blocking pool); each takes its own pooled connection, so any number may run at once.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/task_queue/control.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnica::services::task_queue {

// Task types (the table's CHECK list).
inline constexpr std::string_view kTaskScanDirectory = "scan_directory";
inline constexpr std::string_view kTaskCompleteDirectoryImports = "complete_directory_imports";
inline constexpr std::string_view kTaskVerifyFiles = "verify_files";
inline constexpr std::string_view kTaskExtractMetadata = "extract_metadata";
inline constexpr std::string_view kTaskTag = "tag";
inline constexpr std::string_view kTaskAgeDetect = "age_detect";
inline constexpr std::string_view kTaskUpload = "upload";
inline constexpr std::string_view kTaskCorrectOrientation = "correct_orientation";

// Task statuses.
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// A task that fails for this many times is failed for good.
inline constexpr std::int64_t kMaxAttempts = 3;
// Stored error messages and their log lines keep this many characters (code points).
inline constexpr std::size_t kErrorTextLimit = 4096;

// The library a task names, as the queue compares libraries: empty for the primary library
// ("primary" or its uuid), else the library id itself.
std::string queue_library_key(std::string_view library_id, const db::Library& primary);
// The same for a payload's `library_id`; one that is absent or not a text names the primary
// library.
std::string payload_library_key(const nlohmann::json& payload, const db::Library& primary);

// Queues one task unless an equivalent one already waits, then wakes the idle workers.
// Returns the new task id, or nothing for a duplicate (callers treat that as success).
// An object payload that names the primary library in any form ("primary", its uuid, or no
// `library_id`) is stored naming it by its uuid, so every producer's tasks read alike.
// Duplicates: for "scan_directory", "verify_files" and "correct_orientation" a pending or
// processing task, for "complete_directory_imports" a pending one, of the same type,
// directory id and library; with `dedupe_image_id`, a pending or processing task of the same
// type, image, directory and library. For "tag" and "age_detect" a picture that the main
// database of its library keeps is one picture whichever of its folders a task names; that
// is known for the primary library, and for another when the caller gives it as `library`.
// `primary` is the library whose main database holds the queue.
AppResult<std::optional<std::int64_t>> enqueue_task(
    const db::Library& primary, WakeSignal& wake, std::string_view task_type,
    const nlohmann::json& payload, std::int32_t priority,
    std::optional<std::int64_t> dedupe_image_id = std::nullopt,
    const db::Library* library = nullptr);

// Deletes the pending per-picture tasks ("tag", "age_detect", "extract_metadata", "upload")
// that repeat an older pending one under the image rule of enqueue_task, as queued before
// that rule knew one name of the primary library; `libraries` are the open ones, the primary
// library (which holds the queue) first. The number deleted.
AppResult<int> fold_duplicate_picture_tasks(
    const std::vector<std::shared_ptr<db::Library>>& libraries);

// One image's task for enqueue_image_tasks: its payload and the image id it is
// de-duplicated on.
struct ImageTask {
  nlohmann::json payload;
  std::int64_t image_id = 0;
};

// Queues tasks of one type and priority for many images in one transaction, each under the
// image rule of enqueue_task (and once only when `tasks` names an image twice), then wakes
// the idle workers. The waiting tasks are looked up once for the whole batch. Gives the
// number inserted; on failure nothing is written.
AppResult<std::size_t> enqueue_image_tasks(const db::Library& primary, WakeSignal& wake,
                                           std::string_view task_type,
                                           const std::vector<ImageTask>& tasks,
                                           std::int32_t priority);

struct ClaimedTask {
  std::int64_t id = 0;
  std::string task_type;
  std::string payload;        // empty when the stored payload is NULL or not text
  std::int64_t attempts = 0;  // failed attempts before this one
};

// Takes the next due task (highest priority, then the earliest eligible, then the oldest)
// and marks it "processing"; nothing when no task is due. A task is given to one caller
// only, however many claim at once. A task whose `library_id` names a registered library
// (a `mounted_libraries` row) that is not among the `mounted` uuids is not due: it waits,
// untouched, until that library is mounted again.
AppResult<std::optional<ClaimedTask>> claim_next_task(db::ConnectionPool& pool,
                                                      const std::vector<std::string>& mounted);

// Called with the back-off of a task just put back to "pending" after a failure, so the
// waiting workers can be woken when it becomes due.
using RetryScheduled = std::function<void(std::chrono::seconds)>;

// Records the outcome of a claimed task's run: "cancelled" when `cancelled` (whatever the
// outcome), "completed" on success, "pending" with a back-off of 2^attempts seconds after a
// failure below kMaxAttempts, else "failed". Only a row still "processing" is changed.
// Returns the row's status as read back afterwards.
AppResult<std::string> finish_task(db::ConnectionPool& pool, std::int64_t task_id,
                                   std::string_view task_type, std::int64_t attempts,
                                   const AppResult<void>& outcome, bool cancelled,
                                   const RetryScheduled& on_retry);

// Whether a failure is a lack of space: SQLite's "database or disk is full" or the system's
// "No space left on device".
bool is_storage_full(const AppError& error);

// Puts a task whose run failed for lack of space back to "pending", due after `delay`, its
// attempts unchanged: the lack is the disk's, not the task's, and the task is to run again once
// there is room however long that takes. Only a row still "processing" is changed. Returns the
// row's status as read back afterwards. Logs nothing: the caller reports a burst once.
AppResult<std::string> defer_task(db::ConnectionPool& pool, std::int64_t task_id,
                                  const AppError& failure, std::chrono::seconds delay);

// Puts a task the program's stop cut short back to "pending", its attempts unchanged, so the
// next start runs it again. Only a row still "processing" is changed.
AppResult<void> release_task(db::ConnectionPool& pool, std::int64_t task_id);

// Whether `library_id` names a registered library, whose tasks wait while it is unmounted.
AppResult<bool> waits_for_mount(db::ConnectionPool& pool, std::string_view library_id);

// Puts tasks left "processing" by an earlier run back to "pending"; the number changed.
AppResult<int> reset_stuck_tasks(db::ConnectionPool& pool);

// The first `limit` code points of a UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace varnica::services::task_queue
