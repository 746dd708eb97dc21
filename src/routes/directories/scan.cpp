// POST /api/directories/{directory_id}/scan.
#include "db/library.hpp"
#include "routes/directories/body.hpp"
#include "routes/directories/library_selection.hpp"
#include "routes/directories/routes.hpp"
#include "services/directories/create.hpp"
#include "services/directories/record.hpp"
#include "services/directories/store.hpp"

namespace varnica::routes::directories {

// Queues the scan and answers with the task's id; the directory's path and recursive setting come
// from the store, not from the client.
AppResult<http::Response> scan_directory(const http::Request& request, app::AppState& state,
                                         const Services& services) {
  const auto directory_id = VARNICA_TRY(http::path_i64(request, "directory_id"));
  const auto library_id = VARNICA_TRY(read_library_query(request));
  bool clean_deleted = false;
  // The body is optional: without a content-type header it is not read and clean_deleted stays
  // false, but with one, a body that cannot be read ends the request.
  if (request.headers.contains("content-type")) {
    const auto body = VARNICA_TRY(http::JsonFields::from(request));
    clean_deleted = VARNICA_TRY(flag_or(body, "clean_deleted", false));
  }
  const auto library = VARNICA_TRY(resolve_request_library(state, library_id));
  // This check comes before the path is looked up, because the refusal below puts that path into
  // its message.
  VARNICA_TRY_VOID(require_visible_directory(request, state, *library, directory_id));

  const auto [path, recursive] = VARNICA_TRY(directory_scan_target(*library, directory_id));
  if (!path_exists(path)) {
    return AppError::bad_request("Directory path does not exist on disk: " + path);
  }
  VARNICA_TRY_VOID(require_task_queue(services));
  const auto task_id = VARNICA_TRY(services.enqueue_task(
      "scan_directory", scan_payload(directory_id, path, library->uuid, recursive, clean_deleted),
      kScanPriority));
  // The queue may succeed without giving an id, in which case task_id is JSON null.
  return http::json_response({{"message", "Scan queued"},
                              {"task_id", task_id ? nlohmann::json(*task_id) : nlohmann::json()}});
}

}  // namespace varnica::routes::directories
