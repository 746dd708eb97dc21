/*
 * Turns each picture reference into a queued task by opening its library, finding one file that
 * exists and handing both to the task store. References are worked through in order and
 * independently, so one that fails leaves its error in the outcome and the rest still run. The
 * queue belongs to the primary library even when the picture lies in another one, so the payload
 * carries the library's uuid.
 */
#include "services/images/batch_tasks.hpp"

#include "services/task_queue/task_store.hpp"

#include <nlohmann/json.hpp>

namespace varnica::services::images {
namespace {

using nlohmann::json;

// One existing file of the picture in the store that holds it (its folder's own files).
AppResult<std::string> locate_image_file(const LibraryResolver::Open& open, const ImageRef& ref) {
  const AppError not_found = AppError::not_found(std::string(kImageNotFound));
  auto store = VARNICA_TRY(open_ref_store(open, ref));
  if (!VARNICA_TRY(folder_store::holds_picture(store, ref.image_id))) return not_found;
  const auto paths =
      VARNICA_TRY(folder_store::picture_paths(store, ref.image_id, FilePaths::Existing));
  if (!paths.empty()) return paths.front();
  // Named by id alone, a picture without a file to show gets the same answer as a missing one;
  // only a reference with a directory learns that the file is what is lacking.
  if (!ref.directory_id) return not_found;
  return AppError::not_found("No file path found for image");
}

json task_payload(const LibraryResolver::Open& open, const ImageRef& ref, const std::string& path) {
  return {{"directory_id", ref.directory_id ? json(*ref.directory_id) : json()},
          {"image_id", ref.image_id},
          {"image_path", path},
          {"library_id", open.library->uuid}};
}

}  // namespace

BatchOutcome queue_image_tasks(const db::LibraryRegistry& registry, LibraryResolver& libraries,
                               task_queue::WakeSignal& wake, const std::vector<ImageRef>& refs,
                               std::string_view task_type) {
  BatchOutcome out;
  for (const ImageRef& ref : refs) {
    // The lambda gives VARNICA_TRY something to return from, so an early exit ends this picture
    // and not the batch.
    auto queue = [&]() -> AppResult<bool> {
      const LibraryResolver::Open& open = *VARNICA_TRY(libraries.open(ref.library_id));
      const std::string path = VARNICA_TRY(locate_image_file(open, ref));
      const auto task = VARNICA_TRY(task_queue::enqueue_task(*registry.primary(), wake, task_type,
                                                             task_payload(open, ref, path), 0,
                                                             ref.image_id, open.library.get()));
      return task.has_value();
    }();
    // Three references, one newly queued, one duplicate and one missing, give succeeded 1 and one
    // error.
    if (!queue) {
      out.errors.push_back({ref, queue.error().text()});
    } else if (*queue) {
      ++out.succeeded;
    }
  }
  return out;
}

}  // namespace varnica::services::images
