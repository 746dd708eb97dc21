/*
 * Carries one age-detection task from its payload to the picture's row: find the file, ask the
 * running sidecar over HTTP, parse the JSON answer and write its values through the folder store.
 * A missing file, a video, a stopped add-on, a failed request or a status outside 2xx ends the
 * task as success with nothing written. A missing image id, an unparsable answer or a failing
 * store is returned as an error.
 */
#include "services/task_queue/age_task.hpp"

#include "core/log.hpp"
#include "services/http_client.hpp"
#include "services/folder_store/picture_rows.hpp"
#include "services/folder_store/tag_rows.hpp"
#include "services/importer/file_identity.hpp"
#include "services/task_queue/control.hpp"
#include "services/task_queue/payload.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace varnica::services::task_queue {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An absent age becomes a null column value, which keeps "no age given" apart from an age of 0.
folder_store::ColumnValue optional_column(const std::optional<std::int64_t>& value) {
  if (!value) return nullptr;
  return *value;
}

}  // namespace

AgeDetectionResult age_detection_result(const json& answer) {
  AgeDetectionResult r;
  r.num_faces = payload_int(answer, "num_faces").value_or(0);
  r.min_age = payload_int(answer, "min_age");
  r.max_age = payload_int(answer, "max_age");
  r.detected_ages = payload_text(answer, "detected_ages").value_or("");
  // The whole answer is kept even when it reports no faces. Pictures are picked for queueing while
  // this column is NULL, so a stored answer stops the picture from being queued again.
  r.age_detection_data = payload_to_text(answer);
  return r;
}

AppResult<void> store_age_detection(db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                                    const AgeDetectionResult& result) {
  auto store = folder_store::FolderStore::open(library, directory_id);
  // A folder removed since the task was queued has no picture left to store for.
  if (!store && store.error().kind() == AppError::Kind::NotFound) return {};
  // Failures other than a missing folder are passed on, so the task does not count as done when
  // its result could not be stored.
  if (!store) return store.error();
  // False means no row was written, and the recount is then skipped.
  const bool stored = VARNICA_TRY(folder_store::set_image_columns(
      *store, image_id,
      {{"num_faces", result.num_faces},
       {"min_detected_age", optional_column(result.min_age)},
       {"max_detected_age", optional_column(result.max_age)},
       {"detected_ages", result.detected_ages},
       {"age_detection_data", result.age_detection_data}}));
  // The directory list shows the share of examined pictures; a stale count is no failure.
  if (stored) (void)folder_store::recount_age_detected(*store, image_id);
  log_info(kLogTarget, fmt::format("[TaskQueue] Age detection for image #{}: {} faces, ages {}", image_id,
                                   result.num_faces, result.detected_ages));
  return {};
}

AppResult<void> run_age_detect_task(db::Library& library, const json& payload, const AddonLookup& addons) {
  const auto image_id = payload_int(payload, "image_id");
  if (!image_id) return AppError::internal("Missing image_id in age_detect task");
  const auto directory_id = payload_int(payload, "directory_id");
  std::string path = payload_text(payload, "image_path").value_or("");
  // The path in the payload wins; the folder's records are searched when it is absent or empty,
  // which needs the directory id.
  if (path.empty() && directory_id)
    path = folder_store::first_existing_file_path(library, *directory_id, *image_id).value_or("");
  // With the error_code overload, a path that cannot be examined counts as not found and does not
  // throw.
  std::error_code ec;
  if (path.empty() || !fs::exists(path, ec)) {
    log_warn(kLogTarget, fmt::format("[TaskQueue] Age detect task for image #{}: file not found at '{}'", *image_id, path));
    return {};
  }
  if (importer::is_video_file(path)) return {};
  // Ending here leaves age_detection_data as it was, so a picture not yet analysed can be queued
  // again later.
  if (!addons.is_running(kAgeDetectorAddon)) {
    log_info(kLogTarget,
             fmt::format("[TaskQueue] Skipping age detect for image #{} (age-detector not running)", *image_id));
    return {};
  }
  const auto base = addons.url_of(kAgeDetectorAddon);
  if (!base) return {};

  const HttpClient client;
  OutgoingRequest request;
  request.method = "POST";
  request.url = sidecar_url(*base, "/detect");
  request.headers = addons.json_headers(kAgeDetectorAddon);
  // The replace handler matters for paths that are not valid UTF-8: a strict dump would throw out
  // of the task.
  request.body = json{{"file_path", path}}.dump(-1, ' ', false, json::error_handler_t::replace);
  request.timeout = kAgeDetectorTimeout;
  auto response = client.send(request);
  if (!response) {
    log_warn(kLogTarget, fmt::format("[TaskQueue] Failed to reach age-detector for image #{}: {}", *image_id,
                                     response.error().message));
    return {};
  }
  if (response->head.status < 200 || response->head.status > 299) {
    log_warn(kLogTarget, fmt::format("[TaskQueue] age-detector returned {} for image #{}: {}",
                                     status_with_reason(response->head.status), *image_id, response->body));
    return {};
  }
  json answer;
  try {
    answer = json::parse(response->body);
  } catch (const json::exception& e) {
    return AppError::internal(
        fmt::format("Failed to parse age-detector response for image #{}: {}", *image_id, e.what()));
  }
  // The row is reached through its folder's store, so without a directory id the answer has
  // nowhere to go.
  if (!directory_id) return {};
  return store_age_detection(library, *directory_id, *image_id, age_detection_result(answer));
}

}  // namespace varnica::services::task_queue
