/*
 * Connects the primary library's handlers to their URLs. A local helper turns each plain function
 * into a handler that carries the shared application state, the routes are collected in a group
 * with short paths, and the group is then mounted under one prefix. Names in braces must match
 * those the handlers read from the path.
 */
#include "routes/primary_library/routes.hpp"

#include "app/state.hpp"

namespace varnica::routes::primary_library {

void register_primary_library_routes(http::Router& router, std::shared_ptr<app::AppState> state) {
  using Fn = AppResult<http::Response> (*)(const http::Request&, app::AppState&);
  auto bind = [&](Fn fn) -> http::Handler {
    // The inner lambda copies the shared_ptr and the function pointer, because it outlives this
    // function. Capturing by reference, as the outer one does, would leave it dangling.
    return [state, fn](const http::Request& r) { return fn(r, *state); };
  };
  http::Router group;
  group.get("/stats", bind(get_library_stats));
  group.get("/untagged", bind(get_untagged_count));
  group.get("/events", bind(stream_library_events));
  group.get("/queue", bind(get_queue_status));
  group.get("/queue/tasks", bind(list_queue_tasks));
  group.get("/queue/paused", bind(get_queue_paused));
  group.post("/queue/pause", bind(pause_queue));
  group.post("/queue/resume", bind(resume_queue));
  group.post("/queue/tasks/{task_id}/cancel", bind(cancel_task));
  group.post("/queue/retry-failed", bind(retry_failed_tasks));
  group.del("/queue/completed", bind(clear_completed_tasks));
  group.del("/queue/pending", bind(clear_pending_queue));
  group.del("/queue/pending/directory/{directory_id}", bind(clear_directory_pending_tasks));
  group.post("/clear-duplicate-tasks", bind(clear_duplicate_tasks));
  group.del("/clear-pending-tasks", bind(clear_pending_tasks));
  group.post("/queue/reset", bind(reset_queue));
  group.post("/tag-untagged", bind(tag_untagged_images));
  group.post("/detect-ages", bind(queue_age_detection));
  group.post("/clean-missing", bind(clean_missing_references));
  group.post("/regenerate-thumbnails", bind(regenerate_thumbnails));
  group.post("/verify-files", bind(queue_file_verification));
  group.post("/import-file", bind(import_one_file));
  group.post("/file-missing", bind(report_file_missing));
  // Mounting adds the prefix, so "/queue/pause" answers at /api/library/queue/pause. The group is
  // moved from here, so new routes must be added above this line.
  router.nest("/api/library", std::move(group));
}

}  // namespace varnica::routes::primary_library
