/*
 * Turns each request on the queue into SQL on the task_queue table. A task is tied to a folder
 * only through its JSON payload, so folders are matched in two ways: the summary and the pages
 * compare payloads inside SQL with pairs such as task_folders_visible_to gives, while the
 * functions for pending tag tasks parse each payload here. Workers can change a row at the same
 * time, so cancelling a task and deleting a folder's tag tasks repeat the expected status in the
 * condition of the write and go by the number of rows it changed.
 */
#include "services/task_queue/queue_admin.hpp"

#include "db/library.hpp"
#include "services/task_queue/payload.hpp"
#include "services/task_queue/task_store.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace varnica::services::task_queue {
namespace {

// Applies only when the caller gives no limit. A given one is clamped instead: 0 becomes 1 and 500
// becomes 200.
constexpr std::int64_t kDefaultPageSize = 50;
constexpr std::int64_t kMaxPageSize = 200;
// A cancel re-reads the status when a worker changed the row between its read and its write;
// this many rounds lost in a row are reported instead of trying forever.
constexpr int kCancelRounds = 16;

// Runs `read_row` over every row of `sql`, with `first` (when given) bound to ?1; rows it
// cannot read it skips by returning false.
template <class ReadRow>
AppResult<void> for_each_row(db::Connection& conn, std::string_view sql, ReadRow&& read_row,
                             const std::string* first = nullptr) {
  auto st = VARNICA_TRY(conn.prepare(sql));
  if (first) st.bind(1, *first);
  for (;;) {
    auto more = st.step();
    if (!more || !*more) break;
    read_row(st);
  }
  return {};
}

// Runs `visit(task id, folder)` over the pending tag tasks, read in full first, whose payload
// names a folder: (payload_library_key, an integer "directory_id"). Rows whose payload is no
// text, no JSON object or names no directory are passed over.
template <class Visit>
AppResult<void> for_each_pending_tag_task(db::Connection& conn, const db::Library& primary,
                                          Visit&& visit) {
  // Copying the rows ends the SELECT before the first visit, so a visit may write to the table
  // without disturbing the read.
  std::vector<std::pair<std::int64_t, std::string>> rows;
  VARNICA_TRY_VOID(for_each_row(
      conn, "SELECT id, payload FROM task_queue WHERE task_type = 'tag' AND status = 'pending'",
      [&](db::Statement& st) {
        if (st.is_integer(0) && st.is_text(1)) rows.emplace_back(st.get_int64(0), st.get_text(1));
      }));
  for (const auto& [id, text] : rows) {
    const nlohmann::json payload = parse_payload(text);
    const auto directory_id = payload_int(payload, "directory_id");
    if (!directory_id) continue;
    visit(id, std::pair{payload_library_key(payload, primary), *directory_id});
  }
  return {};
}

// The condition that keeps the tasks whose payload names one of `folders` (by `library_id`,
// absent: "primary", and `directory_id`), given as JSON text in parameter ?{param}.
std::string folder_condition(int param) {
  // With the pair ["primary", 7], the payload {"directory_id": 7} matches, since its missing
  // library_id is read as 'primary'. A payload without a directory_id gives NULL there, which
  // equals nothing, so its task is left out whenever a folder filter is on.
  return fmt::format(
      "json_valid(payload) AND EXISTS (SELECT 1 FROM json_each(?{}) AS f WHERE "
      "json_extract(f.value, '$[0]') = COALESCE(json_extract(payload, '$.library_id'), "
      "'primary') AND json_extract(f.value, '$[1]') = json_extract(payload, '$.directory_id'))",
      param);
}

// Writes the pairs as folder_condition reads them, for example [["primary",7]]. An empty list
// becomes [], over which json_each yields no row, so a viewer with no visible folder matches no
// task; only an absent TaskFolders means no filter.
std::string folder_pairs(const std::vector<std::pair<std::string, std::int64_t>>& folders) {
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& [library, id] : folders) pairs.push_back({library, id});
  return pairs.dump();
}

nlohmann::json opt_text(const db::Statement& st, int col) {
  return st.is_null(col) ? nlohmann::json(nullptr) : nlohmann::json(st.get_text(col));
}

}  // namespace

// Two pending tag tasks and one being processed show as 2 and 1 in by_status, but as 3 under "tag"
// in pending_by_type. No transaction is opened here around the three statements, so a worker's
// change between them can make the parts disagree for a moment.
AppResult<nlohmann::json> queue_summary(db::ConnectionPool& pool, const TaskFolders& folders) {
  auto conn = VARNICA_TRY(pool.get());
  // With `folders`, each statement counts and lists only their tasks: ?1 holds them.
  const std::string only = folders ? " AND " + folder_condition(1) : std::string();
  const std::string pairs = folders ? folder_pairs(*folders) : std::string();
  // The pairs are bound exactly when the condition that uses ?1 was added: SQLite refuses to bind
  // a parameter that the statement does not have.
  const auto rows = [&](const std::string& sql, auto&& read_row) {
    return for_each_row(*conn, sql, read_row, folders ? &pairs : nullptr);
  };
  nlohmann::json by_status = nlohmann::json::object();
  // The constant WHERE 1 lets the optional filter start with AND, whether or not it is there.
  VARNICA_TRY_VOID(
      rows("SELECT status, COUNT(*) FROM task_queue WHERE 1" + only + " GROUP BY status",
           [&](db::Statement& st) {
             if (st.is_text(0)) by_status[st.get_text(0)] = st.get_int64(1);
           }));
  nlohmann::json pending_by_type = nlohmann::json::object();
  VARNICA_TRY_VOID(
      rows("SELECT task_type, COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')" +
               only + " GROUP BY task_type",
           [&](db::Statement& st) {
             if (st.is_text(0)) pending_by_type[st.get_text(0)] = st.get_int64(1);
           }));
  nlohmann::json failures = nlohmann::json::array();
  VARNICA_TRY_VOID(rows(
      "SELECT id, task_type, error_message, attempts FROM task_queue WHERE status = 'failed'" +
          only + " ORDER BY completed_at DESC LIMIT 10",
      [&](db::Statement& st) {
        // The LIMIT has been applied by now, so a row passed over here leaves fewer than ten
        // entries.
        if (!st.is_integer(0) || !st.is_text(1) || !st.is_integer(3)) return;
        failures.push_back({{"id", st.get_int64(0)},
                            {"type", st.get_text(1)},
                            {"error", opt_text(st, 2)},
                            {"attempts", st.get_int64(3)}});
      }));
  return nlohmann::json{{"by_status", std::move(by_status)},
                        {"pending_by_type", std::move(pending_by_type)},
                        {"recent_failures", std::move(failures)}};
}

// A library that cannot be read fails the whole call, so the caller never takes a partial list for
// the full one.
AppResult<TaskFolders> task_folders_visible_to(
    const std::vector<std::shared_ptr<db::Library>>& libraries, const Viewer& viewer) {
  std::vector<std::pair<std::string, std::int64_t>> folders;
  for (const auto& library : libraries) {
    auto conn = VARNICA_TRY(library->pool->get());
    const auto visible = VARNICA_TRY(viewer.visible_directories(*conn));
    // Unrestricted (the machine's own user, lock off) is so for every library.
    if (!visible) return std::nullopt;
    for (const std::int64_t id : *visible) {
      folders.emplace_back(library->uuid, id);
      // Folder 7 of the primary library gives both (its uuid, 7) and ("primary", 7). Without the
      // second pair, tasks whose payload has no library_id would be hidden from a viewer who may
      // see the folder. This relies on the primary library being first in the list.
      if (library == libraries.front()) folders.emplace_back(db::kPrimaryLibraryId, id);
    }
  }
  return folders;
}

AppResult<nlohmann::json> queue_page(db::ConnectionPool& pool,
                                     const std::optional<std::string>& status,
                                     const std::optional<std::string>& task_type,
                                     std::optional<std::int64_t> limit,
                                     std::optional<std::int64_t> offset,
                                     const TaskFolders& folders) {
  // A page always holds at least one and at most 200 tasks, and never starts before the first.
  const std::int64_t page_size =
      std::clamp(limit.value_or(kDefaultPageSize), std::int64_t{1}, kMaxPageSize);
  const std::int64_t skip = std::max(offset.value_or(0), std::int64_t{0});

  // Each filter pushes its value before writing its condition, so values.size() is already its
  // parameter number, counted from 1. With only a type and folders given, the type is ?1 and the
  // folders are ?2. A new filter has to keep that order, because both statements below bind the
  // values by position.
  std::vector<std::string> conditions;
  std::vector<std::string> values;
  if (status) {
    values.push_back(*status);
    conditions.push_back(fmt::format("status = ?{}", values.size()));
  }
  if (task_type) {
    values.push_back(*task_type);
    conditions.push_back(fmt::format("task_type = ?{}", values.size()));
  }
  if (folders) {
    values.push_back(folder_pairs(*folders));
    conditions.push_back(folder_condition(static_cast<int>(values.size())));
  }
  std::string filter;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    filter += (i == 0 ? "WHERE " : " AND ") + conditions[i];
  }

  auto conn = VARNICA_TRY(pool.get());
  auto count = VARNICA_TRY(conn->prepare("SELECT COUNT(*) FROM task_queue " + filter));
  for (std::size_t i = 0; i < values.size(); ++i) count.bind(static_cast<int>(i + 1), values[i]);
  const std::int64_t total = VARNICA_TRY(count.step()) ? count.get_int64(0) : 0;

  // The limit and offset take the two numbers after the filters: ?3 and ?4 when there are two
  // filters, ?1 and ?2 when there are none.
  const int next = static_cast<int>(values.size()) + 1;
  auto list = VARNICA_TRY(conn->prepare(fmt::format(
      "SELECT id, task_type, payload, status, priority, attempts, error_message, "
      "next_attempt_at, created_at, started_at, completed_at FROM task_queue {} ORDER BY CASE "
      "status WHEN 'processing' THEN 0 WHEN 'pending' THEN 1 WHEN 'failed' THEN 2 WHEN "
      "'cancelled' THEN 3 WHEN 'completed' THEN 4 ELSE 5 END, priority DESC, created_at DESC "
      "LIMIT ?{} OFFSET ?{}",
      filter, next, next + 1)));
  for (std::size_t i = 0; i < values.size(); ++i) list.bind(static_cast<int>(i + 1), values[i]);
  list.bind(next, page_size).bind(next + 1, skip);

  nlohmann::json tasks = nlohmann::json::array();
  for (;;) {
    if (!VARNICA_TRY(list.step())) break;
    // A row skipped here has still been counted in the total and still takes up a place in the
    // page, so a page can hold fewer tasks than its limit even when more follow.
    if (!list.is_integer(0) || !list.is_text(1) || !list.is_text(2) || !list.is_text(3) ||
        !list.is_integer(4) || !list.is_integer(5) || !list.is_text(8))
      continue;
    nlohmann::json payload = nlohmann::json::parse(list.get_text(2), nullptr, false);
    // A payload that does not parse is shown as an empty object, so its task still appears in the
    // list and can be cancelled by id.
    if (payload.is_discarded()) payload = nlohmann::json::object();
    tasks.push_back({{"id", list.get_int64(0)},
                     {"task_type", list.get_text(1)},
                     {"payload", std::move(payload)},
                     {"status", list.get_text(3)},
                     {"priority", list.get_int64(4)},
                     {"attempts", list.get_int64(5)},
                     {"error_message", opt_text(list, 6)},
                     {"next_attempt_at", opt_text(list, 7)},
                     {"created_at", list.get_text(8)},
                     {"started_at", opt_text(list, 9)},
                     {"completed_at", opt_text(list, 10)}});
  }
  return nlohmann::json{{"tasks", std::move(tasks)}, {"total", total}};
}

// Works as a compare-and-set. If a task is read as pending and a worker claims it before the
// update, the update changes no row; the next round reads processing, cancels it in that state and
// returns "processing".
AppResult<std::string> cancel_queued_task(db::ConnectionPool& pool, RunningTasks& running,
                                          std::int64_t task_id) {
  auto conn = VARNICA_TRY(pool.get());
  for (int round = 0; round < kCancelRounds; ++round) {
    auto read = VARNICA_TRY(
        conn->query_value<std::string>("SELECT status FROM task_queue WHERE id = ?1", task_id));
    if (!read) return AppError::not_found(fmt::format("Task {} not found", task_id));
    const std::string status = *read;
    // Pending, processing and failed tasks go on from here. A failed one that is cancelled is no
    // longer picked up by retry_failed.
    if (status == kStatusCompleted || status == kStatusCancelled) {
      return AppError::bad_request(fmt::format("Task {} is already {}", task_id, status));
    }
    // Guarded by the status just read: a worker that claimed or finished the task meanwhile
    // makes this change nothing, and the next round decides on the new status.
    const int changed = VARNICA_TRY(
        conn->execute("UPDATE task_queue SET status = 'cancelled', completed_at = datetime('now') "
                      "WHERE id = ?1 AND status = ?2",
                      task_id, status));
    if (changed == 0) continue;
    // The token comes after the row, so a worker that reacts to it at once already finds the task
    // marked cancelled.
    if (status == kStatusProcessing) running.cancel(task_id);
    return status;
  }
  return AppError::internal(
      fmt::format("Task {} kept changing state while it was being cancelled", task_id));
}

// Resets the attempt count and the times but leaves error_message alone, so a retried task still
// shows its last error while it waits.
AppResult<int> retry_failed(db::ConnectionPool& pool) {
  auto conn = VARNICA_TRY(pool.get());
  return VARNICA_TRY(conn->execute(
      "UPDATE task_queue SET status = 'pending', attempts = 0, next_attempt_at = NULL, "
      "started_at = NULL, completed_at = NULL WHERE status = 'failed'"));
}

AppResult<int> delete_finished_tasks(db::ConnectionPool& pool, std::optional<std::int64_t> hours) {
  auto conn = VARNICA_TRY(pool.get());
  // A negative value makes "--5 hours", which SQLite refuses: the cut-off is NULL and nothing
  // matches, so a bad value deletes nothing.
  const std::string modifier = fmt::format("-{} hours", hours.value_or(24));
  // 48 hours gives the modifier "-48 hours"; 0 gives "-0 hours", which deletes whatever finished
  // before the current second. The comparison is between texts, so completed_at has to be in the
  // layout that datetime() writes.
  return VARNICA_TRY(
      conn->execute("DELETE FROM task_queue WHERE status IN ('completed', 'failed', 'cancelled') "
                    "AND completed_at < datetime('now', ?1)",
                    modifier));
}

// A task that a worker has already claimed is processing and keeps its row.
AppResult<int> delete_pending_tasks(db::ConnectionPool& pool) {
  auto conn = VARNICA_TRY(pool.get());
  return VARNICA_TRY(conn->execute("DELETE FROM task_queue WHERE status = 'pending'"));
}

AppResult<int> delete_directory_pending_tag_tasks(const db::Library& primary,
                                                  const db::Library& library,
                                                  std::int64_t directory_id) {
  auto conn = VARNICA_TRY(primary.pool->get());
  // The key is built by queue_library_key so that it has the same form as the keys
  // payload_library_key reads from the payloads; a bare uuid could miss tasks of the primary
  // library.
  const std::pair wanted{queue_library_key(library.uuid, primary), directory_id};
  std::vector<std::int64_t> ids;
  VARNICA_TRY_VOID(for_each_pending_tag_task(
      *conn, primary, [&](std::int64_t id, const std::pair<std::string, std::int64_t>& folder) {
        if (folder == wanted) ids.push_back(id);
      }));
  // Adds up the rows really deleted, which can be fewer than the ids found. No transaction is
  // opened here: if one deletion fails, those before it stand.
  int count = 0;
  for (const std::int64_t id : ids) {
    // Only a task still waiting goes: one a worker claimed since the list was read stays.
    count += VARNICA_TRY(
        conn->execute("DELETE FROM task_queue WHERE id = ?1 AND status = 'pending'", id));
  }
  return count;
}

// Expects the key as queue_library_key gives it. A folder without pending tag tasks has no entry
// in the map and counts as 0.
std::int64_t PendingTagTasks::of(std::string_view library_key, std::int64_t directory_id) const {
  const auto it = by_folder.find({std::string(library_key), directory_id});
  return it == by_folder.end() ? 0 : it->second;
}

// Reads the pending tag tasks once and groups them, so that asking for many folders afterwards
// costs no further query.
AppResult<PendingTagTasks> count_pending_tag_tasks(const db::Library& primary) {
  auto conn = VARNICA_TRY(primary.pool->get());
  PendingTagTasks counts;
  VARNICA_TRY_VOID(for_each_pending_tag_task(
      *conn, primary, [&](std::int64_t, std::pair<std::string, std::int64_t> folder) {
        ++counts.by_folder[std::move(folder)];
      }));
  return counts;
}

// The list must not be empty, since its first library holds the queue. Payloads are compared as
// text, so two equal objects count as repeats only when written alike, which the sorted keys of
// payload_to_text provide.
AppResult<int> delete_duplicate_pending_tasks(
    const std::vector<std::shared_ptr<db::Library>>& libraries) {
  int removed = 0;
  {
    // The inner block gives the connection back to the pool before the second pass starts.
    auto conn = VARNICA_TRY(libraries.front()->pool->get());
    // MIN(id) keeps the oldest of each group: of the pending ids 4, 9 and 12 with the same type
    // and payload, 4 stays and two are removed.
    removed = VARNICA_TRY(
        conn->execute("DELETE FROM task_queue WHERE status = ?1 AND id NOT IN (SELECT MIN(id) FROM "
                      "task_queue WHERE status = ?2 GROUP BY task_type, payload)",
                      kStatusPending, kStatusPending));
  }
  return removed + VARNICA_TRY(fold_duplicate_picture_tasks(libraries));
}

// The tasks end up failed, not cancelled, so they count among the failures in the summary and
// retry_failed makes them pending again.
AppResult<int> fail_pending_tasks(db::ConnectionPool& pool,
                                  const std::optional<std::string>& task_type) {
  auto conn = VARNICA_TRY(pool.get());
  constexpr std::string_view kUpdate =
      "UPDATE task_queue SET status = 'failed', error_message = 'Cancelled by user' "
      "WHERE status = 'pending'";
  return task_type
             ? VARNICA_TRY(conn->execute(std::string(kUpdate) + " AND task_type = ?1", *task_type))
             : VARNICA_TRY(conn->execute(kUpdate));
}

// Rows of running tasks go too, but no token is cancelled here.
AppResult<int> delete_all_tasks(db::ConnectionPool& pool) {
  auto conn = VARNICA_TRY(pool.get());
  return VARNICA_TRY(conn->execute("DELETE FROM task_queue"));
}

}  // namespace varnica::services::task_queue
