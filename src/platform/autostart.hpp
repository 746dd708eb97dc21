// Starting the program on login, in place of the system's autostart registry: the XDG
// autostart entry "$XDG_CONFIG_HOME/autostart/varnica.desktop" (else under ~/.config). Safe
// from any thread; each call reads or replaces the file on its own.
#pragma once
#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace varnica::platform {

// Where the entry lives.
std::filesystem::path autostart_file();

// True iff the entry is there and not switched off (Hidden=true).
bool autostart_enabled();

// Writes the entry, replacing any earlier one whole, so that a login starts `program`.
Result<void> enable_autostart(const std::filesystem::path& program);

// Removes the entry; one that is not there is no error.
Result<void> disable_autostart();

// `argument` as one argument of a Desktop Entry's Exec key: quoted when it holds a reserved
// character, then escaped as the key's string value.
std::string desktop_exec_argument(std::string_view argument);

// The absolute path of the running program.
Result<std::filesystem::path> running_program();

}  // namespace varnica::platform
