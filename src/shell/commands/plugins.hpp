// The page's granted plug-in commands that need no window: the path group (pure path text
// and the XDG folders) and the clipboard's image write. Safe from any thread.
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace varnica::shell {
class Shell;
}

namespace varnica::shell::commands {

// The identifier the app's own folders are named after ("{config}/com.varnica.app", ...).
inline constexpr std::string_view kAppIdentifier = "com.varnica.app";

// One command of the path group ("basename", "join", ...) with its arguments; nothing for a
// name that is not one of them.
std::optional<Result<nlohmann::json>> path_command(std::string_view command,
                                                   const nlohmann::json& args);

// The folder a base-directory number names (1 audio .. 23 templates), or an error naming the
// number when the system has none or the number is unknown.
Result<std::filesystem::path> base_directory(int number);

// Puts the encoded picture {"image": [bytes...]} on the clipboard as a bitmap.
Result<nlohmann::json> write_clipboard_image(Shell& shell, const nlohmann::json& args);

}  // namespace varnica::shell::commands
