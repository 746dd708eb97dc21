// The /api/library routes of the primary library: statistics, the untagged count and the
// event stream, the task-queue views, controls and clean-ups, the maintenance jobs, and the
// single-file import and missing-file report. Handlers are synchronous and run on the
// blocking pool; none filters by client zone (the access-control layer decides who calls).
#pragma once
#include "core/app_error.hpp"
#include "http/router.hpp"

#include <memory>

namespace varnica::app {
struct AppState;
}

namespace varnica::routes::primary_library {

void register_primary_library_routes(http::Router& router, std::shared_ptr<app::AppState> state);

// GET /api/library/stats, /untagged and /events.
AppResult<http::Response> get_library_stats(const http::Request& request, app::AppState& state);
AppResult<http::Response> get_untagged_count(const http::Request& request, app::AppState& state);
AppResult<http::Response> stream_library_events(const http::Request& request,
                                                app::AppState& state);

// Queue views: GET /queue and /queue/tasks.
AppResult<http::Response> get_queue_status(const http::Request& request, app::AppState& state);
AppResult<http::Response> list_queue_tasks(const http::Request& request, app::AppState& state);

// Queue control.
AppResult<http::Response> get_queue_paused(const http::Request& request, app::AppState& state);
AppResult<http::Response> pause_queue(const http::Request& request, app::AppState& state);
AppResult<http::Response> resume_queue(const http::Request& request, app::AppState& state);
AppResult<http::Response> cancel_task(const http::Request& request, app::AppState& state);
AppResult<http::Response> retry_failed_tasks(const http::Request& request, app::AppState& state);

// Queue clean-up.
AppResult<http::Response> clear_completed_tasks(const http::Request& request,
                                                app::AppState& state);
AppResult<http::Response> clear_pending_queue(const http::Request& request, app::AppState& state);
AppResult<http::Response> clear_directory_pending_tasks(const http::Request& request,
                                                        app::AppState& state);
AppResult<http::Response> clear_duplicate_tasks(const http::Request& request,
                                                app::AppState& state);
AppResult<http::Response> clear_pending_tasks(const http::Request& request, app::AppState& state);
AppResult<http::Response> reset_queue(const http::Request& request, app::AppState& state);

// Maintenance jobs.
AppResult<http::Response> tag_untagged_images(const http::Request& request, app::AppState& state);
AppResult<http::Response> queue_age_detection(const http::Request& request, app::AppState& state);
AppResult<http::Response> clean_missing_references(const http::Request& request,
                                                   app::AppState& state);
AppResult<http::Response> regenerate_thumbnails(const http::Request& request,
                                                app::AppState& state);
AppResult<http::Response> queue_file_verification(const http::Request& request,
                                                  app::AppState& state);

// POST /import-file and /file-missing.
AppResult<http::Response> import_one_file(const http::Request& request, app::AppState& state);
AppResult<http::Response> report_file_missing(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::primary_library
