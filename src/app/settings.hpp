// The settings of a library: its settings file's sections merged over the built-in defaults
// (the file itself is core/settings_file). All functions are safe to call from any thread.
#pragma once
#include "core/result.hpp"
#include "core/settings_file.hpp"
#include "services/importer/image_decode.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace varnica::app {

using varnica::ensure_library_uuid;
using varnica::kSettingsFileName;
using varnica::load_settings_file;
using varnica::serialize_settings;
using varnica::SettingsUpdate;
using varnica::update_settings_file;

// A fresh copy of the built-in defaults (nine sections).
nlohmann::json default_settings();

// True only when the stored `network` section of the folder's settings file (read from disk,
// without defaults) holds `key` with the JSON value true.
bool stored_network_flag(const std::filesystem::path& folder, std::string_view key);

// Deep merge: when both are objects, the default object with every stored member merged
// over it (recursively); otherwise a copy of `stored`. Arrays are replaced whole.
nlohmann::json merge_settings(const nlohmann::json& defaults, const nlohmann::json& stored);

// The top-level `section` of the folder's settings file merged over its default (an empty
// object when it has none, as for "lada"). Never fails.
nlohmann::json get_settings_section(const std::filesystem::path& folder, std::string_view section);

// The decoders' pixel limits from the stored "image_decoding" section of the folder's
// settings file: "max_side" (pixels a side) and "max_pixels" (pixels in all), each a
// positive integer; a key that is missing or holds anything else keeps its default (16384
// and 200000000). Never fails.
services::importer::PixelLimits stored_pixel_limits(const std::filesystem::path& folder);

}  // namespace varnica::app
