// The public record of one add-on, as the add-on routes answer it: the catalog facts, the
// runtime status and progress, and whether its files are on disk now. Built fresh for each
// request from the manager and the disk; safe on any thread (reads block on the disk).
#pragma once
#include "addons/manager.hpp"

#include <nlohmann/json.hpp>

namespace varnica::addons {

// The LADA bundle's licence and source, shown so the user can read the terms first.
inline constexpr std::string_view kLadaLicense = "AGPL-3.0-only";
inline constexpr std::string_view kLadaSourceUrl = "https://github.com/ladaapp/lada";

// Whether the add-on runs a sidecar that must be started: the Python add-ons.
bool requires_start(const AddonCatalogEntry& entry);

// The record of `entry` (keys in ascending order): description, id, installation,
// installation_progress (only while present), installed, license and source_url (only for
// "lada"), name, port (null without one), readiness (only for "lada"), requires_start,
// runtime, status.
nlohmann::json addon_info(const AddonManager& manager, const AddonCatalogEntry& entry);

}  // namespace varnica::addons
