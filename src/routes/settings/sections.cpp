/*
 * Wraps the locked settings writer for the settings routes. edit_settings runs a caller's change,
 * keeps the reserved key out of what is written and turns the writer's errors into route errors;
 * update_settings_section builds on it to merge one member. Defaults are merged into the answer
 * only, so the file keeps just what was set.
 */
#include "routes/settings/sections.hpp"

#include "app/settings.hpp"

#include <optional>

namespace varnica::routes::settings {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr std::string_view kReservedKey = "jwt_secret";
}  // namespace

AppResult<json> edit_settings(const fs::path& root, const SettingsChange& change) {
  // The writer's callback can only return a plain Error, which would lose the kind of refusal,
  // such as a bad request. The original AppError is kept here and returned once the writer has
  // given up.
  std::optional<AppError> refused;
  auto held = app::update_settings_file(root, [&](json& stored) -> Result<bool> {
    auto wanted = change(stored);
    if (!wanted) {
      refused = wanted.error();
      return Error::other(refused->message());
    }
    // Only an object can have a key erased; on other JSON types erase would throw.
    if (*wanted && stored.is_object()) stored.erase(std::string(kReservedKey));
    return *wanted;
  });
  if (refused) return *refused;
  if (!held) {
    if (held.error().kind == ErrorKind::Io)
      return AppError::internal("IO error: " + held.error().message);
    return AppError(held.error());
  }
  return AppResult<json>(boost::system::in_place_value, std::move(*held));
}

json section_defaults(std::string_view key) {
  const json defaults = app::default_settings();
  const auto it = defaults.find(key);
  return it == defaults.end() ? json::object() : *it;
}

AppResult<json> update_settings_section(const fs::path& root, std::string_view key,
                                        const json& value) {
  // Filled inside the callback and read after the write, so the answer is built from the same
  // merge that was stored.
  json section;
  const std::string name(key);
  auto written = edit_settings(root, [&](json& stored) -> AppResult<bool> {
    if (!stored.is_object()) return AppError::internal(std::string(kSettingsNotObject));
    const auto current = stored.find(name);
    section = app::merge_settings(current == stored.end() ? json::object() : *current, value);
    stored[name] = section;
    return true;
  });
  if (!written) return written.error();
  return AppResult<json>(boost::system::in_place_value,
                         app::merge_settings(section_defaults(key), section));
}

}  // namespace varnica::routes::settings
