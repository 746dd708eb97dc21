// The "age_detect" task: asks the age-detector add-on about the faces of one still image and
// stores the answer in the image's row. Outcomes where there is nothing to analyse or the
// add-on cannot be asked complete the task without storing. Blocking; run on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "db/library.hpp"
#include "services/task_queue/addons.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace varnica::services::task_queue {

inline constexpr std::chrono::seconds kAgeDetectorTimeout{120};

struct AgeDetectionResult {
  std::int64_t num_faces = 0;
  std::optional<std::int64_t> min_age;
  std::optional<std::int64_t> max_age;
  std::string detected_ages;
  std::string age_detection_data;  // the whole answer as compact JSON, keys in order
};

// The result taken from an add-on answer; keys of the wrong type give the defaults.
AgeDetectionResult age_detection_result(const nlohmann::json& answer);

// Writes the result into the row of the folder's picture and recounts age_detected_count of
// the folders holding it; a picture or folder that no longer exists (or a picture the folder
// does not hold) is success without a write.
AppResult<void> store_age_detection(db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                                    const AgeDetectionResult& result);

// The whole task for one payload ({"image_id", optional "directory_id" and "image_path"}).
AppResult<void> run_age_detect_task(db::Library& library, const nlohmann::json& payload, const AddonLookup& addons);

}  // namespace varnica::services::task_queue
