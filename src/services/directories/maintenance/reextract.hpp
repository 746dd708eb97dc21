// Metadata re-extraction: queues one "extract_metadata" task per existing file of a watched
// directory. Blocking; call from a blocking-pool job.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace varnica::services::directories::maintenance {

// Adds a task to the persistent queue (type, payload, priority, image id to de-duplicate on):
// the new task's id, or nothing when an equivalent task already waits.
using EnqueueTask = std::function<AppResult<std::optional<std::int64_t>>(
    std::string_view, const nlohmann::json&, std::int32_t, std::optional<std::int64_t>)>;

// Queues the tasks for directory `directory_id`; a task that cannot be queued is logged and
// skipped. Answers {"directory_id", "message", "queued", "total_images"}.
AppResult<nlohmann::json> queue_metadata_reextraction(db::Library& library,
                                                      std::int64_t directory_id,
                                                      const EnqueueTask& enqueue);

}  // namespace varnica::services::directories::maintenance
