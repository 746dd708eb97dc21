// A library folder's settings file `settings.json` as a file: reading it, the one serialised
// writer every settings writer uses, and the library identity kept in it. Safe to call from
// any thread; writers of one file are serialised.
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace varnica {

inline constexpr std::string_view kSettingsFileName = "settings.json";

// The parsed content of `folder`/settings.json. Never fails: a missing or unreadable file
// or text that is not JSON gives an empty object; any valid JSON is returned unchanged.
nlohmann::json load_settings_file(const std::filesystem::path& folder);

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

}  // namespace varnica
