// The maintenance jobs of /api/library: queue tagging of untagged images and age detection
// of every image (of the library `library_id` names), forget missing files, remake missing
// thumbnails and queue a verification.
#include "services/library/maintenance.hpp"
#include "app/state.hpp"
#include "http/readers.hpp"
#include "routes/directories/library_selection.hpp"
#include "routes/primary_library/routes.hpp"
#include "services/images/lookup.hpp"
#include "services/task_queue/task_store.hpp"
#include "services/viewer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace varnica::routes::primary_library {
namespace tq = services::task_queue;
namespace lib = services::library;

namespace {

constexpr std::int32_t kVerifyPriority = 1;

}  // namespace

// Two libraries can be involved: the images come from the one the request selects, while the tasks
// go into the primary library's queue. An absent directory_id leaves `only` empty, so the request
// itself names no single folder; `visible` is handed on in either case.
AppResult<http::Response> tag_untagged_images(const http::Request& request, app::AppState& state) {
  const auto only = VARNICA_TRY(http::QueryReader(request).optional_i64("directory_id"));
  const auto library_id = VARNICA_TRY(directories::read_library_query(request));
  const auto library = VARNICA_TRY(directories::resolve_request_library(state, library_id));
  // Folders hidden from the client are left alone, as unknown ones are.
  const auto visible = VARNICA_TRY(services::images::visible_directories(
      *library, services::Viewer::of(request.peer_ip, state.family_mode_locked.load())));
  // The wake signal is passed along with the queue so that the service can rouse the worker for
  // the new tasks.
  const auto queued = VARNICA_TRY(lib::queue_untagged_tagging(
      *state.libraries.primary(), state.task_queue_control->wake, *library, only, visible));
  return http::json_response({{"queued", queued}});
}

// Works like tag_untagged_images in taking images from the selected library and queueing in the
// primary one, but reads no directory_id and so always addresses the library as a whole.
AppResult<http::Response> queue_age_detection(const http::Request& request, app::AppState& state) {
  const auto library_id = VARNICA_TRY(directories::read_library_query(request));
  const auto library = VARNICA_TRY(directories::resolve_request_library(state, library_id));
  const auto queued = VARNICA_TRY(lib::queue_age_detection(
      *state.libraries.primary(), state.task_queue_control->wake, *library));
  return http::json_response({{"queued", queued}});
}

// Runs within the request rather than as a queued task, so the count in the answer is that of work
// already done. It reads no query and works on the primary library only.
AppResult<http::Response> clean_missing_references(const http::Request&, app::AppState& state) {
  const std::int64_t removed =
      VARNICA_TRY(lib::clean_missing_references(*state.libraries.primary()));
  return http::json_response(
      {{"removed", removed},
       {"message", fmt::format("Removed {} missing file references", removed)}});
}

// Also does its work before answering, which is why it can report results: how many thumbnails
// were missing, how many were remade and how many failed. Individual failures are counted in the
// answer; only an error of the whole call ends the request.
AppResult<http::Response> regenerate_thumbnails(const http::Request& request,
                                                app::AppState& state) {
  const auto only = VARNICA_TRY(http::QueryReader(request).optional_i64("directory_id"));
  const auto made =
      VARNICA_TRY(lib::regenerate_missing_thumbnails(*state.libraries.primary(), only));
  return http::json_response(
      {{"missing", made.missing}, {"regenerated", made.regenerated}, {"failed", made.failed}});
}

// Only queues the check and returns; its findings are not part of this answer. The task carries an
// empty payload.
AppResult<http::Response> queue_file_verification(const http::Request&, app::AppState& state) {
  const auto task = VARNICA_TRY(
      tq::enqueue_task(*state.libraries.primary(), state.task_queue_control->wake,
                       tq::kTaskVerifyFiles, nlohmann::json::object(), kVerifyPriority));
  // enqueue_task may succeed without giving an id. The client then gets a null task_id with the
  // same message, so it must not rely on having an id to follow.
  return http::json_response({{"task_id", task ? nlohmann::json(*task) : nlohmann::json(nullptr)},
                              {"message", "File verification queued"}});
}

}  // namespace varnica::routes::primary_library
