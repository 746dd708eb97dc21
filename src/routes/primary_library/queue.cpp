// The task-queue routes of /api/library: the summary and the task list, pause, resume,
// cancel and retry, and the clean-ups of the primary library's queue.
#include "app/state.hpp"
#include "core/log.hpp"
#include "http/readers.hpp"
#include "routes/directories/library_selection.hpp"
#include "routes/primary_library/routes.hpp"
#include "services/task_queue/queue_admin.hpp"

#include <nlohmann/json.hpp>

namespace varnica::routes::primary_library {
namespace tq = services::task_queue;

namespace {

// The handlers here reach the queue through the primary library's database, even when a task
// concerns a folder of another library.
db::ConnectionPool& main_pool(app::AppState& state) {
  return *state.libraries.primary()->pool;
}

// Shared ending of the clean-up handlers: an error passes through unchanged, a count is returned
// under the key the caller names. That key is part of the reply format and differs between routes,
// for example "cleared" or "deleted".
AppResult<http::Response> cleared(std::string_view key, AppResult<int> changed) {
  if (!changed) return changed.error();
  return http::json_response({{key, *changed}});
}

AppResult<http::Response> answer(AppResult<nlohmann::json> result) {
  if (!result) return result.error();
  return http::json_response(*result);
}

// The folders whose tasks the client may see: a client off this machine, or any under the
// family lock, sees only those (payloads and failures carry paths).
AppResult<tq::TaskFolders> client_task_folders(const http::Request& request, app::AppState& state) {
  return tq::task_folders_visible_to(
      state.libraries.all_libraries(),
      services::Viewer::of(request.peer_ip, state.family_mode_locked.load()));
}

}  // namespace

// The visible folders are worked out first and given to the summary, so that it can respect what
// this client may see.
AppResult<http::Response> get_queue_status(const http::Request& request, app::AppState& state) {
  const auto folders = VARNICA_TRY(client_task_folders(request, state));
  return answer(tq::queue_summary(main_pool(state), folders));
}

// Filters and paging values are passed on as optionals, so defaults and limits are left to
// queue_page. A malformed parameter ends the request before any folder is looked up.
AppResult<http::Response> list_queue_tasks(const http::Request& request, app::AppState& state) {
  const http::QueryReader query(request);
  const auto status = VARNICA_TRY(query.optional_text("status"));
  const auto task_type = VARNICA_TRY(query.optional_text("task_type"));
  const auto limit = VARNICA_TRY(query.optional_i64("limit"));
  const auto offset = VARNICA_TRY(query.optional_i64("offset"));
  const auto folders = VARNICA_TRY(client_task_folders(request, state));
  return answer(tq::queue_page(main_pool(state), status, task_type, limit, offset, folders));
}

AppResult<http::Response> get_queue_paused(const http::Request&, app::AppState& state) {
  return http::json_response({{"paused", state.task_queue_control->paused.load()}});
}

// Setting a flag that is already set changes nothing, so repeated calls get the same answer. The
// flag is an atomic shared through the queue control; no task is touched here.
AppResult<http::Response> pause_queue(const http::Request&, app::AppState& state) {
  state.task_queue_control->paused.exchange(true);
  log_info(tq::kLogTarget, "[TaskQueue] Paused");
  return http::json_response({{"paused", true}});
}

AppResult<http::Response> resume_queue(const http::Request&, app::AppState& state) {
  // The flag must be cleared before the notification. In the reverse order a woken worker could
  // still read the queue as paused and go back to waiting.
  state.task_queue_control->paused.exchange(false);
  state.task_queue_control->wake.notify();
  log_info(tq::kLogTarget, "[TaskQueue] Resumed");
  return http::json_response({{"paused", false}});
}

// The set of running tasks is passed along with the pool, since the database row alone is not all
// that cancelling has to consider. The status the task had before is returned to the client.
AppResult<http::Response> cancel_task(const http::Request& request, app::AppState& state) {
  const auto task_id = VARNICA_TRY(http::path_i64(request, "task_id"));
  const auto previous = VARNICA_TRY(
      tq::cancel_queued_task(main_pool(state), state.task_queue_control->running_tasks, task_id));
  return http::json_response(
      {{"cancelled", true}, {"previous_status", previous}, {"task_id", task_id}});
}

AppResult<http::Response> retry_failed_tasks(const http::Request&, app::AppState& state) {
  const int retried = VARNICA_TRY(tq::retry_failed(main_pool(state)));
  // Notifies only after the tasks have been changed, so a worker that wakes up can find them; a
  // failed retry returns earlier and wakes nobody.
  state.task_queue_control->wake.notify();
  return http::json_response({{"retried", retried}});
}

// Without older_than_hours an empty optional is passed on; no default age is set here.
AppResult<http::Response> clear_completed_tasks(const http::Request& request,
                                                app::AppState& state) {
  const auto hours = VARNICA_TRY(http::QueryReader(request).optional_i64("older_than_hours"));
  return cleared("cleared", tq::delete_finished_tasks(main_pool(state), hours));
}

AppResult<http::Response> clear_pending_queue(const http::Request&, app::AppState& state) {
  return cleared("cleared", tq::delete_pending_tasks(main_pool(state)));
}

// The folder id belongs to the library the request selects, while the tasks lie in the primary
// library's queue, so both are handed to the deletion.
AppResult<http::Response> clear_directory_pending_tasks(const http::Request& request,
                                                        app::AppState& state) {
  const auto directory_id = VARNICA_TRY(http::path_i64(request, "directory_id"));
  const auto library_id = VARNICA_TRY(directories::read_library_query(request));
  const auto library = VARNICA_TRY(directories::resolve_request_library(state, library_id));
  // A folder hidden from the client is one it does not know: nothing of it is cleared.
  if (auto visible = directories::require_visible_directory(request, state, *library, directory_id);
      !visible) {
    // Only NotFound becomes a count of 0, which makes hidden and unknown folders look alike to the
    // client. Other errors, such as a failed lookup, are still reported.
    if (visible.error().kind() != AppError::Kind::NotFound) return visible.error();
    return http::json_response({{"cleared", 0}});
  }
  return cleared("cleared", tq::delete_directory_pending_tag_tasks(
                                *state.libraries.primary(), *library, directory_id));
}

// Unlike the other clean-ups, this one is given all libraries instead of the primary library's
// pool.
AppResult<http::Response> clear_duplicate_tasks(const http::Request&, app::AppState& state) {
  return cleared("duplicates_removed",
                 tq::delete_duplicate_pending_tasks(state.libraries.all_libraries()));
}

// Goes through fail_pending_tasks and not through the deletion that clear_pending_queue uses, and
// can be narrowed to one task_type.
AppResult<http::Response> clear_pending_tasks(const http::Request& request, app::AppState& state) {
  const auto task_type = VARNICA_TRY(http::QueryReader(request).optional_text("task_type"));
  return cleared("cancelled", tq::fail_pending_tasks(main_pool(state), task_type));
}

// The broadest of the clean-ups: it takes no filter by status, type, age or folder.
AppResult<http::Response> reset_queue(const http::Request&, app::AppState& state) {
  return cleared("deleted", tq::delete_all_tasks(main_pool(state)));
}

}  // namespace varnica::routes::primary_library
