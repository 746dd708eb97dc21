/*
 * Keeps one desktop entry file that makes a login start the program. The file itself is the only
 * state: enabling writes it, disabling unlinks it, and the query reads it again each time. All
 * three find it through autostart_file, so a change to the environment between calls makes them
 * look elsewhere.
 */
#include "platform/autostart.hpp"

#include "core/errno_text.hpp"
#include "core/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace varnica::platform {
namespace {

namespace fs = std::filesystem;

// "%" is absent because it is doubled rather than quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

fs::path autostart_file() {
  fs::path config;
  // A relative or empty XDG_CONFIG_HOME is passed over for HOME; with neither usable, the path is
  // relative to the working directory.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c && fs::path(c).is_absolute())
    config = c;
  else if (const char* h = std::getenv("HOME"); h && *h)
    config = fs::path(h) / ".config";
  else
    config = ".config";
  return config / "autostart" / "varnica.desktop";
}

bool autostart_enabled() {
  std::ifstream in(autostart_file());
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    // The whole line must match, so a longer value or added spaces do not count.
    if (line == "Hidden=true") return false;
  }
  return true;
}

std::string desktop_exec_argument(std::string_view argument) {
  std::string quoted;
  const bool plain =
      !argument.empty() && argument.find_first_of(kReserved) == std::string_view::npos;
  // An empty argument is quoted too, as it would otherwise vanish from the command line.
  if (plain) {
    quoted = argument;
  } else {
    quoted = '"';
    for (char c : argument) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  // The string-value escapes apply on top of the quoting; "%" opens a field code.
  std::string value;
  // "/a b$c" was quoted as "/a b\$c" inside double quotes, and its backslash is doubled here to
  // give \\$. A plain "/a%b" becomes "/a%%b".
  for (char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '%')
      value += "%%";
    else
      value += c;
  }
  return value;
}

Result<fs::path> running_program() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::io("Cannot find the running program: " + ec.message());
  return self;
}

Result<void> enable_autostart(const fs::path& program) {
  if (!program.is_absolute()) return Error::other("The program's path is not absolute");
  const std::string path = program.string();
  // A line break would end the Exec line and let the rest of the path be read as further keys.
  if (path.find_first_of("\n\r") != std::string::npos)
    return Error::other("The program's path cannot stand in an autostart entry");
  const fs::path file = autostart_file();
  std::error_code ec;
  // Folders that already exist are not an error.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return Error::io("Cannot create " + file.parent_path().string() + ": " + ec.message());
  std::ostringstream entry;
  entry << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=Varnica\n"
        << "Comment=Local image library with automatic tagging\n"
        << "Exec=" << desktop_exec_argument(path) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
  return write_file_atomically(file, entry.str());
}

Result<void> disable_autostart() {
  const fs::path file = autostart_file();
  // An entry already gone counts as removed, so repeated calls succeed.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return Error::io("Cannot remove " + file.string() + ": " + errno_text(errno));
  return ok();
}

}  // namespace varnica::platform
