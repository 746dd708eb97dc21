// Handing things to the user's desktop, in place of "cmd /c start" and "explorer /select,":
// an address opens with xdg-open, a file is shown selected through the file manager's
// org.freedesktop.FileManager1 D-Bus service, else its folder opens with xdg-open. The
// programs are found on PATH and run without a shell; none is waited for by the caller, and
// each is reaped when it ends. Safe from any thread.
#pragma once
#include "core/result.hpp"

#include <filesystem>
#include <string>

namespace varnica::platform {

// Starts "xdg-open address". Fails with the system's text when it cannot start.
Result<void> open_with_desktop(const std::string& address);

// Asks the file manager to show `file` selected; when no file manager answers, opens the
// folder that holds it (never the file itself). Fails with the system's text when neither
// could be started.
Result<void> show_file_in_file_manager(const std::filesystem::path& file);

// The "file://" URI of an absolute path, every byte but unreserved ones and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

}  // namespace varnica::platform
