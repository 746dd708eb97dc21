#include "services/images/batch_tasks.hpp"

#include "services/task_queue/task_store.hpp"

#include <nlohmann/json.hpp>

namespace varnica::services::images {
namespace {

using nlohmann::json;

constexpr std::string_view kExistingFile =
    "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 LIMIT 1";

// One existing file of the picture, from the database that holds its row.
AppResult<std::string> locate_image_file(const LibraryResolver::Open& open, const ImageRef& ref) {
  auto conn = VARNICA_TRY(open_ref_db(open, ref));
  auto path = conn->query_value<std::string>(kExistingFile, ref.image_id);
  if (path && *path) return **path;
  const AppError not_found = AppError::not_found(std::string(kImageNotFound));
  if (!ref.directory_id) return not_found;
  // An addressed picture may name a row its directory does not hold.
  auto row = conn->query_value<std::int64_t>("SELECT 1 FROM images WHERE id = ?1", ref.image_id);
  if (row && !*row) return not_found;
  return AppError::not_found("No file path found for image");
}

// The task's payload: the primary library's pictures as before, with no `library_id`, so
// waiting tasks of either form de-duplicate alike; a mounted library's by its uuid.
json task_payload(const LibraryResolver::Open& open, const db::LibraryRegistry& registry,
                  const ImageRef& ref, const std::string& path) {
  json payload = {{"directory_id", ref.directory_id ? json(*ref.directory_id) : json()},
                  {"image_id", ref.image_id},
                  {"image_path", path}};
  if (open.library != registry.primary()) payload["library_id"] = open.library->uuid;
  return payload;
}

}  // namespace

BatchOutcome queue_image_tasks(const db::LibraryRegistry& registry, LibraryResolver& libraries,
                               task_queue::WakeSignal& wake, const std::vector<ImageRef>& refs,
                               std::string_view task_type) {
  BatchOutcome out;
  for (const ImageRef& ref : refs) {
    auto queue = [&]() -> AppResult<bool> {
      const LibraryResolver::Open& open = *VARNICA_TRY(libraries.open(ref.library_id));
      const std::string path = VARNICA_TRY(locate_image_file(open, ref));
      const auto task = VARNICA_TRY(
          task_queue::enqueue_task(*registry.primary(), wake, task_type,
                                   task_payload(open, registry, ref, path), 0, ref.image_id));
      return task.has_value();
    }();
    if (!queue) {
      out.errors.push_back({ref, queue.error().text()});
    } else if (*queue) {
      ++out.succeeded;
    }
  }
  return out;
}

}  // namespace varnica::services::images
