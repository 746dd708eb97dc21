// The settings file `settings.json` of a library: reading sections merged over the built-in
// defaults, the library identity, and the one serialised writer every settings writer uses.
// All functions are safe to call from any thread; writers of one file are serialised.
#pragma once
#include "core/result.hpp"
#include "services/importer/image_decode.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace varnica::app {

inline constexpr std::string_view kSettingsFileName = "settings.json";

// The parsed content of `folder`/settings.json. Never fails: a missing or unreadable file
// or text that is not JSON gives an empty object; any valid JSON is returned unchanged.
nlohmann::json load_settings_file(const std::filesystem::path& folder);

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

// The text every writer puts in the file: two-space indent, keys in ascending byte order,
// integers as integers, no trailing newline.
std::string serialize_settings(const nlohmann::json& value);

// A change to the whole settings value. It may edit `settings` (an empty object when the
// file is missing or not valid JSON) and returns true to have it written, false to leave
// the file alone, or an error that is passed back without writing.
using SettingsUpdate = std::function<Result<bool>(nlohmann::json& settings)>;

// Read-modify-write of `folder`/settings.json under the file's lock. The write replaces the
// file atomically. A file that is not valid JSON is first copied aside to
// "settings.json.corrupt-<UTC time>.bak" so its content is never lost. Gives the value now
// held by the file; a read failure or a write failure is an Io error.
Result<nlohmann::json> update_settings_file(const std::filesystem::path& folder,
                                            const SettingsUpdate& update);

// The library's identity: `library_uuid` of the root's settings file, created (a random
// version-4 UUID) and written when the file is missing, not JSON, or its object lacks a
// non-empty text `library_uuid`. Fails with "settings.json is not a JSON object" when the
// file holds other valid JSON, and with an Io error when it cannot be read or written.
Result<std::string> ensure_library_uuid(const std::filesystem::path& root);

}  // namespace varnica::app
