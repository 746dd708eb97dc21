// POST /api/images/{image_id}/adjust: writes brightness, contrast and gamma back into the
// image's file (see services/images/adjust). The handler runs on the blocking pool.
#pragma once
#include "core/app_error.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/images/adjustments.hpp"
#include "services/image_ops/adjustments.hpp"
#include "services/images/adjust.hpp"

#include <functional>
#include <nlohmann/json.hpp>

namespace varnica::routes::images {

using services::images::adjustment_checks_hold;
using services::images::AdjustStep;
using services::images::AdjustStepHook;
using services::images::write_back_adjustments;

AppResult<http::Response> adjust_image(const http::Request& request, app::AppState& state);

}  // namespace varnica::routes::images
