// Writing brightness, contrast and gamma back into an image file, in its own format, under
// its own path: the new picture is prepared beside the file, the row is updated inside a
// write transaction, a backup is taken, the file is swapped by compare-and-replace, and every
// failure after the swap puts the backup back. The backup is deleted only once the change is
// committed or the old content is verified back in place. Blocking; run on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "services/image_ops/adjustments.hpp"
#include "services/images/adjustments.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace varnica::services::images {

// Success while the target still has `expected` as its stored and its file's hash; BadRequest
// otherwise.
AppResult<void> adjustment_checks_hold(const AdjustmentTarget& target, const std::string& expected);

// The points where a test may make a step fail or change the file from outside.
enum class AdjustStep { PublishThumbnail, Verify, Commit };
using AdjustStepHook = std::function<AppResult<void>(AdjustStep)>;

AppResult<nlohmann::json> write_back_adjustments(const AdjustmentTarget& target,
                                                 std::int64_t directory_id, std::int64_t image_id,
                                                 const image_ops::ImageAdjustmentRequest& values,
                                                 const std::string& expected_hash,
                                                 const AdjustStepHook& hook = {});

}  // namespace varnica::services::images
