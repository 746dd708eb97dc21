#include "services/images/batch_tasks.hpp"

#include "services/task_queue/task_store.hpp"

#include <nlohmann/json.hpp>

namespace varnica::services::images {
namespace {

using nlohmann::json;

constexpr std::string_view kExistingFile =
    "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 LIMIT 1";

struct LocatedFile {
  std::optional<std::int64_t> directory_id;  // none: the main database
  std::string path;
};

// One existing file of an image of the primary library the caller may see.
AppResult<LocatedFile> locate_image_file(db::Library& library,
                                         const server::VisibleDirectories& visible,
                                         std::int64_t image_id) {
  const AppError not_found = AppError::not_found(std::string(kImageNotFound));
  const ImageDirectorySearch found = find_image_directory(library.directory_dbs, image_id, visible);
  if (found.directory_id) {
    auto conn = VARNICA_TRY(open_directory_db(library, *found.directory_id, not_found));
    auto path = conn->query_value<std::string>(kExistingFile, image_id);
    if (!path || !*path) return AppError::not_found("No file path found for image");
    return LocatedFile{found.directory_id, **path};
  }
  if (found.held) return not_found;  // only in directories the caller may not see
  auto main = VARNICA_TRY(library.pool->get());
  if (!main_image_visible(*main, image_id, visible)) return not_found;
  auto path = main->query_value<std::string>(kExistingFile, image_id);
  if (!path || !*path) return not_found;
  return LocatedFile{std::nullopt, **path};
}

}  // namespace

BatchOutcome queue_image_tasks(db::Library& library, task_queue::WakeSignal& wake,
                               const server::VisibleDirectories& visible,
                               const std::vector<std::int64_t>& ids, std::string_view task_type) {
  BatchOutcome out;
  for (const std::int64_t id : ids) {
    auto queue = [&]() -> AppResult<bool> {
      const LocatedFile file = VARNICA_TRY(locate_image_file(library, visible, id));
      const json payload = {{"directory_id", file.directory_id ? json(*file.directory_id) : json()},
                            {"image_id", id},
                            {"image_path", file.path}};
      const auto task =
          VARNICA_TRY(task_queue::enqueue_task(library, wake, task_type, payload, 0, id));
      return task.has_value();
    }();
    if (!queue) {
      out.errors.emplace_back(id, queue.error().text());
    } else if (*queue) {
      ++out.succeeded;
    }
  }
  return out;
}

}  // namespace varnica::services::images
