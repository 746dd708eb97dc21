/*
 * Sends a phase's position as one event, adding the task type, folder and library uuid; context,
 * library and type text are held by reference and must outlive the object.
 */
#include "services/task_queue/folder_progress.hpp"

#include "services/events.hpp"

#include <nlohmann/json.hpp>

namespace varnica::services::task_queue {

void FolderProgress::send(std::string_view phase, std::uint64_t processed,
                          std::uint64_t total) const {
  emit_event(ctx_.events.library, "task_progress",
             {{"task_type", task_type_},
              {"directory_id", directory_id_},
              {"library_id", library_.uuid},
              {"processed", processed},
              {"total", total},
              {"phase", phase}});
}

}  // namespace varnica::services::task_queue
