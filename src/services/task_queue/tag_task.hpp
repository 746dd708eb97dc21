// The "tag" task: asks the auto-tagger add-on for one image's tags and stores them as the
// image's automatic tags. Blocking (file lookup, HTTP request, persistence); run on the
// blocking pool. Each task builds its own HTTP client.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/task_queue/addons.hpp"
#include "services/task_queue/tag_persistence.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace varnica::services::task_queue {

inline constexpr std::chrono::seconds kTaggerTimeout{60};

// The first recorded file of the image that exists, is not discarded nor on an offline
// drive, and is a regular file; NotFound "No available file for image {i} in directory {d}".
AppResult<std::string> find_tag_source_file(db::Library& library, std::int64_t directory_id, std::int64_t image_id);

// The validated predictions of the answer's `tags` elements: one per normalised name (the
// most confident, the earlier on a tie), ordered by name. Internal with the add-on's fault.
AppResult<std::vector<TagPrediction>> parse_tag_predictions(const nlohmann::json& tags);

// The whole task for one payload ({"image_id", "directory_id"}). A video succeeds untouched.
AppResult<void> run_tag_task(db::Library& library, const nlohmann::json& payload, const AddonLookup& addons);

}  // namespace varnica::services::task_queue
