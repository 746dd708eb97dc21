// Writing brightness, contrast and gamma back into an image file, in its own format, under
// its own path: the new picture is prepared beside the file, the row is updated inside a
// write transaction, a backup is taken, the file is swapped by compare-and-replace, and every
// failure after the swap puts the backup back. The backup is deleted only once the change is
// committed or the old content is verified back in place. Blocking; run on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/images/adjustments.hpp"
#include "services/image_ops/adjustments.hpp"

#include <functional>
#include <nlohmann/json.hpp>

namespace varnica::routes::images {

// The points where a test may make a step fail or change the file from outside.
enum class AdjustStep { PublishThumbnail, Verify, Commit };
using AdjustStepHook = std::function<AppResult<void>(AdjustStep)>;

AppResult<nlohmann::json> write_back_adjustments(const AdjustmentTarget& target,
                                                 std::int64_t directory_id, std::int64_t image_id,
                                                 const services::image_ops::ImageAdjustmentRequest& values,
                                                 const std::string& expected_hash,
                                                 const AdjustStepHook& hook = {});

AppResult<http::Response> adjust_image(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
