// What the SVP add-on finds on this machine: VapourSynth, vspipe, the SVPflow plugins, the
// source filters, NVIDIA Optical Flow and NVENC, as the members of its health answer.
// Thread-safe; blocks for the checks (seconds at most).
#pragma once
#include "core/app_error.hpp"

#include <nlohmann/json.hpp>

namespace varnica::addons {

class AddonManager;

// The running sidecar's health answer; when it does not run (or does not answer), the same
// checks run by the add-on's interpreter, or by Python 3 while the add-on has none. Fails
// (Internal) with a readable reason when neither gives an answer.
AppResult<nlohmann::json> svp_component_status(const AddonManager& manager);

}  // namespace varnica::addons
