// The write path of every settings route: a read-modify-write of the primary library's
// settings.json through the one locked, atomic settings writer, and the section update built
// on it. Blocking; callable from any thread (writers of one file are serialised).
#pragma once
#include "core/app_error.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string_view>

namespace varnica::routes::settings {

inline constexpr std::string_view kSettingsNotObject = "Settings file is not a JSON object";

// A change to the whole stored settings value (an empty object when the file is missing or
// unreadable). true: write it; false: leave the file alone; an error: write nothing and fail.
using SettingsChange = std::function<AppResult<bool>(nlohmann::json& stored)>;

// Runs `change` on the stored settings under the file's lock and writes the result without
// its reserved `jwt_secret` member. Gives the value as written (or as read, when nothing was
// written). A read or write failure is Internal "IO error: ...".
AppResult<nlohmann::json> edit_settings(const std::filesystem::path& root,
                                        const SettingsChange& change);

// Merges `value` over the stored member `key` (an empty object when absent), stores it under
// `key` and gives it merged over the section's defaults. Internal "Settings file is not a
// JSON object" when the file holds another JSON value (the file is left alone).
AppResult<nlohmann::json> update_settings_section(const std::filesystem::path& root,
                                                  std::string_view key,
                                                  const nlohmann::json& value);

// The default of one section: its member of the defaults tree, or an empty object.
nlohmann::json section_defaults(std::string_view key);

}  // namespace varnica::routes::settings
