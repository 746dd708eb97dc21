#include "services/task_queue/task_store.hpp"

#include "core/log.hpp"
#include "db/folder_storage.hpp"
#include "services/task_queue/payload.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

namespace varnica::services::task_queue {

namespace {

// True when a pending (or, where it counts, processing) task of the same type already covers
// the payload's directory in the same library. Lookup failures count as no duplicate.
bool directory_task_waits(db::Connection& conn, const db::Library& primary,
                          std::string_view task_type, const nlohmann::json& payload,
                          std::int64_t directory_id) {
  // A running completion task does not cover files imported after it read its work list, nor
  // does a running scan cover a rebuild's: it works on the database the rebuild set aside.
  const bool rebuild = payload.is_object() && payload.contains("rebuild") &&
                       payload["rebuild"] == true;
  const bool running_covers = task_type != kTaskCompleteDirectoryImports && !rebuild;
  std::string_view second_status = running_covers ? kStatusProcessing : kStatusPending;
  // The patterns only narrow the rows; each candidate is parsed and compared exactly.
  const std::string d = std::to_string(directory_id);
  auto st = conn.prepare(
      "SELECT payload FROM task_queue WHERE task_type = ?1 AND status IN (?2, ?3) AND "
      "(payload LIKE ?4 OR payload LIKE ?5 OR payload LIKE ?6 OR payload LIKE ?7)");
  if (!st) return false;
  st->bind_all(task_type, kStatusPending, second_status, "%\"directory_id\":" + d + ",%",
               "%\"directory_id\": " + d + ",%", "%\"directory_id\":" + d + "}%",
               "%\"directory_id\": " + d + "}%");
  const std::string wanted_library = payload_library_key(payload, primary);
  while (true) {
    auto row = st->step();
    if (!row || !*row) return false;
    if (st->column_type(0) != SQLITE_TEXT) continue;
    auto existing = parse_payload(st->get_text(0));
    if (payload_int(existing, "directory_id") == directory_id &&
        payload_library_key(existing, primary) == wanted_library) {
      return true;
    }
  }
}

// The types whose producers de-duplicate on the image, and of these the ones for which a picture
// of a library's main database is one picture whichever of the folders holding it names it.
bool is_picture_task(std::string_view type) {
  return type == kTaskTag || type == kTaskAgeDetect || type == kTaskExtractMetadata ||
         type == kTaskUpload;
}
bool is_picture_wide(std::string_view type) {
  return type == kTaskTag || type == kTaskAgeDetect;
}

// The folders of `library` whose pictures its main database keeps; `main` is a connection to it.
using MainFolders = std::set<std::int64_t>;
AppResult<MainFolders> main_store_folders(db::Connection& main, const db::Library& library) {
  std::vector<std::int64_t> ids;
  {
    auto st = VARNICA_TRY(main.prepare("SELECT id FROM watch_directories WHERE storage IS NOT ?1"));
    st.bind(1, db::folder_storage_text(db::FolderStorage::OwnDatabase));
    while (VARNICA_TRY(st.step())) ids.push_back(st.get_int64(0));
  }
  MainFolders folders;
  for (const std::int64_t id : ids) {
    const auto storage =
        VARNICA_TRY(db::read_folder_storage(main, library.directory_dbs.directories_dir(), id));
    if (storage == db::FolderStorage::MainDatabase) folders.insert(id);
  }
  return folders;
}

// What the image rule compares: the image, the directory (absent when not an integer) and the
// library, "primary", its uuid and no name being one. With `main_folders` (those of the
// payload's library), a picture that the main database keeps is named without its folder.
struct ImageRuleKey {
  std::int64_t image_id = 0;
  bool main_store = false;
  std::optional<std::int64_t> directory_id;
  std::string library;
  auto operator<=>(const ImageRuleKey&) const = default;
};

ImageRuleKey image_rule_key(const nlohmann::json& payload, std::int64_t image_id,
                            const db::Library& primary, const MainFolders* main_folders = nullptr) {
  ImageRuleKey key{image_id, false, payload_int(payload, "directory_id"),
                   payload_library_key(payload, primary)};
  if (main_folders && key.directory_id && main_folders->contains(*key.directory_id)) {
    key.main_store = true;
    key.directory_id.reset();
  }
  return key;
}

// The key of a waiting row's payload text, or nothing when it names no image.
std::optional<ImageRuleKey> stored_image_rule_key(const db::Statement& st, int column,
                                                  const db::Library& primary,
                                                  const MainFolders* main_folders = nullptr) {
  if (st.column_type(column) != SQLITE_TEXT) return std::nullopt;
  auto existing = parse_payload(st.get_text(column));
  const auto image_id = payload_int(existing, "image_id");
  if (!image_id) return std::nullopt;
  return image_rule_key(existing, *image_id, primary, main_folders);
}

// The main-store folders of the library the payload names, for a type whose tasks name a
// picture of the main database whatever its folder: read on `queue` (a connection to the
// primary library's main database) for the primary library, else from `library` when that is
// the one named; nothing otherwise.
AppResult<std::optional<MainFolders>> payload_main_folders(db::Connection& queue,
                                                           const db::Library& primary,
                                                           const db::Library* library,
                                                           std::string_view task_type,
                                                           const nlohmann::json& payload) {
  if (!is_picture_wide(task_type)) return std::optional<MainFolders>();
  const std::string named = payload_library_key(payload, primary);
  if (named.empty()) return std::optional(VARNICA_TRY(main_store_folders(queue, primary)));
  if (!library || queue_library_key(library->uuid, primary) != named) {
    return std::optional<MainFolders>();
  }
  auto conn = VARNICA_TRY(library->pool->get());
  return std::optional(VARNICA_TRY(main_store_folders(*conn, *library)));
}

// True when a pending or processing task of the same type waits for the same picture.
AppResult<bool> image_task_waits(db::Connection& conn, const db::Library& primary,
                                 std::string_view task_type, const nlohmann::json& payload,
                                 std::int64_t image_id, const MainFolders* main_folders) {
  auto st = VARNICA_TRY(
      conn.prepare("SELECT payload FROM task_queue WHERE task_type = ?1 AND status IN (?2, ?3)"));
  st.bind_all(task_type, kStatusPending, kStatusProcessing);
  const ImageRuleKey wanted = image_rule_key(payload, image_id, primary, main_folders);
  while (VARNICA_TRY(st.step())) {
    if (stored_image_rule_key(st, 0, primary, main_folders) == wanted) return true;
  }
  return false;
}

// The image-rule keys of the waiting tasks of `task_type` that name one of `image_ids`. The
// ids narrow the rows in SQL (a payload that is no JSON matches none), so a batch reads only
// its own images' rows instead of every waiting payload once per image.
AppResult<std::set<ImageRuleKey>> waiting_image_keys(db::Connection& conn,
                                                     const db::Library& primary,
                                                     std::string_view task_type,
                                                     const nlohmann::json& image_ids) {
  auto st = VARNICA_TRY(
      conn.prepare("SELECT payload FROM task_queue WHERE task_type = ?1 AND status IN (?2, ?3) AND "
                   "CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END "
                   "IN (SELECT value FROM json_each(?4))"));
  st.bind_all(task_type, kStatusPending, kStatusProcessing, image_ids.dump());
  std::set<ImageRuleKey> keys;
  while (VARNICA_TRY(st.step())) {
    if (auto key = stored_image_rule_key(st, 0, primary)) keys.insert(std::move(*key));
  }
  return keys;
}

// The payload as it is stored: an object that names the primary library in any form, or none,
// names it by its uuid, as every other library is named.
nlohmann::json stored_payload(const nlohmann::json& payload, const db::Library& primary) {
  if (!payload.is_object() || !payload_library_key(payload, primary).empty()) return payload;
  nlohmann::json named = payload;
  named["library_id"] = primary.uuid;
  return named;
}

AppResult<std::string> read_status(db::Connection& conn, std::int64_t task_id) {
  auto status =
      VARNICA_TRY(conn.query_value<std::string>("SELECT status FROM task_queue WHERE id = ?1", task_id));
  if (!status) return AppError::internal(fmt::format("Database error: task #{} no longer exists", task_id));
  return *status;
}

}  // namespace

std::string queue_library_key(std::string_view library_id, const db::Library& primary) {
  if (library_id == db::kPrimaryLibraryId || library_id == primary.uuid) return {};
  return std::string(library_id);
}

std::string payload_library_key(const nlohmann::json& payload, const db::Library& primary) {
  const auto id = payload_text(payload, "library_id");
  return id ? queue_library_key(*id, primary) : std::string();
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == limit) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

AppResult<std::optional<std::int64_t>> enqueue_task(const db::Library& primary, WakeSignal& wake,
                                                    std::string_view task_type,
                                                    const nlohmann::json& given,
                                                    std::int32_t priority,
                                                    std::optional<std::int64_t> dedupe_image_id,
                                                    const db::Library* library) {
  const nlohmann::json payload = stored_payload(given, primary);
  auto conn = VARNICA_TRY(primary.pool->get());
  if (task_type == kTaskScanDirectory || task_type == kTaskVerifyFiles ||
      task_type == kTaskCompleteDirectoryImports || task_type == kTaskCorrectOrientation) {
    if (auto directory_id = payload_int(payload, "directory_id")) {
      // A duplicate is routine; it is not logged at the levels this program writes.
      if (directory_task_waits(*conn, primary, task_type, payload, *directory_id)) {
        return std::optional<std::int64_t>{};
      }
    }
  }
  if (dedupe_image_id) {
    const auto main_folders =
        VARNICA_TRY(payload_main_folders(*conn, primary, library, task_type, payload));
    if (VARNICA_TRY(image_task_waits(*conn, primary, task_type, payload, *dedupe_image_id,
                                     main_folders ? &*main_folders : nullptr))) {
      return std::optional<std::int64_t>{};
    }
  }
  VARNICA_TRY(conn->execute(
      "INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at) "
      "VALUES (?1, ?2, ?3, ?4, 0, datetime('now'))",
      task_type, payload_to_text(payload), kStatusPending, static_cast<std::int64_t>(priority)));
  const std::int64_t id = conn->last_insert_rowid();
  wake.notify();
  return std::optional<std::int64_t>(id);
}

AppResult<std::size_t> enqueue_image_tasks(const db::Library& primary, WakeSignal& wake,
                                           std::string_view task_type,
                                           const std::vector<ImageTask>& tasks,
                                           std::int32_t priority) {
  if (tasks.empty()) return std::size_t{0};
  auto conn = VARNICA_TRY(primary.pool->get());
  nlohmann::json image_ids = nlohmann::json::array();
  for (const auto& task : tasks) image_ids.push_back(task.image_id);
  // A failure leaves the transaction open; the pool rolls it back when the handle returns.
  VARNICA_TRY_VOID(conn->exec("BEGIN IMMEDIATE"));
  std::set<ImageRuleKey> waiting =
      VARNICA_TRY(waiting_image_keys(*conn, primary, task_type, image_ids));
  auto insert = VARNICA_TRY(conn->prepare(
      "INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at) "
      "VALUES (?1, ?2, ?3, ?4, 0, datetime('now'))"));
  std::size_t inserted = 0;
  for (const auto& task : tasks) {
    const nlohmann::json payload = stored_payload(task.payload, primary);
    if (!waiting.insert(image_rule_key(payload, task.image_id, primary)).second) continue;
    insert.reset();
    insert.bind_all(task_type, payload_to_text(payload), kStatusPending,
                    static_cast<std::int64_t>(priority));
    VARNICA_TRY_VOID(insert.run());
    ++inserted;
  }
  insert = {};
  VARNICA_TRY_VOID(conn->exec("COMMIT"));
  if (inserted > 0) wake.notify();
  return inserted;
}

AppResult<std::optional<ClaimedTask>> claim_next_task(db::ConnectionPool& pool,
                                                      const std::vector<std::string>& mounted) {
  auto conn = VARNICA_TRY(pool.get());
  const std::string mounted_ids = nlohmann::json(mounted).dump();
  while (true) {
    auto st = VARNICA_TRY(conn->prepare(
        "SELECT id, task_type, payload, COALESCE(attempts, 0) FROM task_queue "
        "WHERE status = ?1 AND (next_attempt_at IS NULL OR next_attempt_at <= datetime('now')) "
        "AND NOT EXISTS (SELECT 1 FROM mounted_libraries WHERE uuid = "
        "CASE WHEN json_valid(payload) THEN json_extract(payload, '$.library_id') END "
        "AND uuid NOT IN (SELECT value FROM json_each(?2))) "
        "ORDER BY priority DESC, COALESCE(next_attempt_at, created_at) ASC, created_at ASC "
        "LIMIT 1"));
    st.bind_all(kStatusPending, mounted_ids);
    if (!VARNICA_TRY(st.step())) return std::optional<ClaimedTask>{};
    ClaimedTask task;
    task.id = st.get_int64(0);
    task.task_type = st.get_text(1);
    // A payload that is NULL or not text reads as empty, so the task fails through the
    // normal retry path instead of failing every claim and stalling the queue.
    if (st.column_type(2) == SQLITE_TEXT) task.payload = st.get_text(2);
    task.attempts = st.get_int64(3);
    st = {};
    const int changed = VARNICA_TRY(conn->execute(
        "UPDATE task_queue SET status = ?1, started_at = datetime('now') WHERE id = ?2 AND "
        "status = ?3 AND (next_attempt_at IS NULL OR next_attempt_at <= datetime('now'))",
        kStatusProcessing, task.id, kStatusPending));
    if (changed == 1) return std::optional<ClaimedTask>(std::move(task));
    // Another worker took the row between the two statements: select again.
  }
}

AppResult<std::string> finish_task(db::ConnectionPool& pool, std::int64_t task_id,
                                   std::string_view task_type, std::int64_t attempts,
                                   const AppResult<void>& outcome, bool cancelled,
                                   const RetryScheduled& on_retry) {
  auto conn = VARNICA_TRY(pool.get());
  if (cancelled) {
    VARNICA_TRY(conn->execute(
        "UPDATE task_queue SET status = ?1, next_attempt_at = NULL, completed_at = datetime('now') "
        "WHERE id = ?2 AND status = ?3",
        kStatusCancelled, task_id, kStatusProcessing));
    auto status = VARNICA_TRY(read_status(*conn, task_id));
    log_info(kLogTarget, fmt::format("[TaskQueue] Task #{} ({}) cancelled", task_id, task_type));
    return status;
  }
  if (outcome) {
    VARNICA_TRY(conn->execute(
        "UPDATE task_queue SET status = ?1, error_message = NULL, next_attempt_at = NULL, "
        "completed_at = datetime('now') WHERE id = ?2 AND status = ?3",
        kStatusCompleted, task_id, kStatusProcessing));
    return read_status(*conn, task_id);
  }
  const std::string message = truncate_chars(outcome.error().text(), kErrorTextLimit);
  const std::int64_t n = attempts + 1;
  const std::int64_t backoff = n < kMaxAttempts ? (std::int64_t{1} << attempts) : 0;
  if (n < kMaxAttempts) {
    VARNICA_TRY(conn->execute(
        "UPDATE task_queue SET status = ?1, error_message = ?2, attempts = ?3, "
        "next_attempt_at = datetime('now', ?4), started_at = NULL, completed_at = NULL "
        "WHERE id = ?5 AND status = ?6",
        kStatusPending, message, n, fmt::format("+{} seconds", backoff), task_id,
        kStatusProcessing));
  } else {
    VARNICA_TRY(conn->execute(
        "UPDATE task_queue SET status = ?1, error_message = ?2, attempts = ?3, "
        "next_attempt_at = NULL, completed_at = datetime('now') WHERE id = ?4 AND status = ?5",
        kStatusFailed, message, n, task_id, kStatusProcessing));
  }
  auto status = VARNICA_TRY(read_status(*conn, task_id));
  if (status == kStatusPending) {
    log_warn(kLogTarget, fmt::format("[TaskQueue] Task #{} ({}) failed (attempt {}/{}), retrying in {}s: {}",
                                     task_id, task_type, n, kMaxAttempts, backoff, message));
    if (on_retry) on_retry(std::chrono::seconds(backoff));
  } else {
    log_error(kLogTarget, fmt::format("[TaskQueue] Task #{} ({}) permanently failed after {} attempts: {}",
                                      task_id, task_type, n, message));
  }
  return status;
}

bool is_storage_full(const AppError& error) {
  // A write-ahead index that cannot grow fails as SQLITE_IOERR_SHMSIZE.
  const int code = error.database_code();
  if ((code & 0xff) == SQLITE_FULL || code == SQLITE_IOERR_SHMSIZE) return true;
  const std::string& text = error.message();
  return text.find("database or disk is full") != std::string::npos ||
         text.find("No space left on device") != std::string::npos;
}

AppResult<std::string> defer_task(db::ConnectionPool& pool, std::int64_t task_id,
                                  const AppError& failure, std::chrono::seconds delay) {
  auto conn = VARNICA_TRY(pool.get());
  VARNICA_TRY(conn->execute(
      "UPDATE task_queue SET status = ?1, error_message = ?2, next_attempt_at = datetime('now', "
      "?3), started_at = NULL, completed_at = NULL WHERE id = ?4 AND status = ?5",
      kStatusPending, truncate_chars(failure.text(), kErrorTextLimit),
      fmt::format("+{} seconds", std::max<std::int64_t>(delay.count(), 0)), task_id,
      kStatusProcessing));
  return read_status(*conn, task_id);
}

AppResult<void> release_task(db::ConnectionPool& pool, std::int64_t task_id) {
  auto conn = VARNICA_TRY(pool.get());
  VARNICA_TRY(conn->execute(
      "UPDATE task_queue SET status = ?1, next_attempt_at = NULL, started_at = NULL "
      "WHERE id = ?2 AND status = ?3",
      kStatusPending, task_id, kStatusProcessing));
  return {};
}

AppResult<bool> waits_for_mount(db::ConnectionPool& pool, std::string_view library_id) {
  auto conn = VARNICA_TRY(pool.get());
  const auto count = VARNICA_TRY(conn->query_value<std::int64_t>(
      "SELECT COUNT(*) FROM mounted_libraries WHERE uuid = ?1", library_id));
  return count.value_or(0) > 0;
}

AppResult<int> fold_duplicate_picture_tasks(
    const std::vector<std::shared_ptr<db::Library>>& libraries) {
  const db::Library& primary = *libraries.front();
  auto conn = VARNICA_TRY(primary.pool->get());
  std::map<std::string, MainFolders> main_folders;
  main_folders[""] = VARNICA_TRY(main_store_folders(*conn, primary));
  for (std::size_t i = 1; i < libraries.size(); ++i) {
    auto library_conn = VARNICA_TRY(libraries[i]->pool->get());
    main_folders[queue_library_key(libraries[i]->uuid, primary)] =
        VARNICA_TRY(main_store_folders(*library_conn, *libraries[i]));
  }
  // A failure leaves the transaction open; the pool rolls it back when the handle returns.
  VARNICA_TRY_VOID(conn->exec("BEGIN IMMEDIATE"));
  std::vector<std::int64_t> repeats;
  {
    auto st = VARNICA_TRY(conn->prepare(
        "SELECT id, task_type, payload FROM task_queue WHERE status = ?1 ORDER BY id"));
    st.bind(1, kStatusPending);
    std::set<std::pair<std::string, ImageRuleKey>> seen;
    while (VARNICA_TRY(st.step())) {
      if (st.column_type(1) != SQLITE_TEXT) continue;
      const std::string type = st.get_text(1);
      if (!is_picture_task(type)) continue;
      auto key = stored_image_rule_key(st, 2, primary);
      if (!key) continue;
      if (is_picture_wide(type)) {
        // Keyed again with its library's main-store folders, when that library is open.
        if (auto it = main_folders.find(key->library); it != main_folders.end()) {
          key = stored_image_rule_key(st, 2, primary, &it->second);
        }
      }
      if (!seen.emplace(type, std::move(*key)).second) repeats.push_back(st.get_int64(0));
    }
  }
  for (const std::int64_t id : repeats) {
    VARNICA_TRY(conn->execute("DELETE FROM task_queue WHERE id = ?1", id));
  }
  VARNICA_TRY_VOID(conn->exec("COMMIT"));
  return static_cast<int>(repeats.size());
}

AppResult<int> reset_stuck_tasks(db::ConnectionPool& pool) {
  auto conn = VARNICA_TRY(pool.get());
  return VARNICA_TRY(conn->execute(
      "UPDATE task_queue SET status = ?1, next_attempt_at = NULL, started_at = NULL WHERE status = ?2",
      kStatusPending, kStatusProcessing));
}

}  // namespace varnica::services::task_queue
