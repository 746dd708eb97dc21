/*
 * Stores the main window's geometry and state as a small JSON file and checks what comes back from
 * it. A save reads the file, overlays the fields its flags select and writes the whole object
 * again under a lock. The remaining functions find the file, read the page's flags and test
 * whether a saved window still fits a monitor.
 */
#include "shell/commands/window_state.hpp"

#include "core/files.hpp"
#include "shell/ipc.hpp"

#include <cstdlib>
#include <fstream>

namespace varnica::shell::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

}  // namespace

// A variable that is set but empty counts as unset. With neither set, the name is relative to the
// working directory.
fs::path window_state_path() {
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c)
    return fs::path(c) / "varnica" / kWindowStateFile;
  if (const char* h = std::getenv("HOME"); h && *h)
    return fs::path(h) / ".config" / "varnica" / kWindowStateFile;
  return kWindowStateFile;
}

std::optional<WindowState> read_window_state(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  // Parsing without exceptions yields a discarded value for damaged text, which the object test
  // below rejects too.
  const json state = json::parse(in, nullptr, false);
  if (!state.is_object()) return std::nullopt;
  WindowState s;
  // A missing key takes its default, but a value of the wrong type throws: {"width": 800} is read,
  // {"width": "800"} gives nothing.
  try {
    s.x = state.value("x", 0);
    s.y = state.value("y", 0);
    s.width = state.value("width", 0);
    s.height = state.value("height", 0);
    s.maximized = state.value("maximized", false);
    s.visible = state.value("visible", true);
    s.fullscreen = state.value("fullscreen", false);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return s;
}

Result<void> save_window_state(const fs::path& file, const WindowState& now, unsigned flags) {
  // Taken before the read and held to the end, so that two saves with different flags cannot
  // overwrite each other's fields.
  const auto lock = lock_file(file);
  WindowState kept = read_window_state(file).value_or(WindowState{});
  // With flags 5 (size and maximized), the position, visibility and fullscreen state in the file
  // survive.
  if (flags & kStateSize) {
    kept.width = now.width;
    kept.height = now.height;
  }
  if (flags & kStatePosition) {
    kept.x = now.x;
    kept.y = now.y;
  }
  if (flags & kStateMaximized) kept.maximized = now.maximized;
  if (flags & kStateVisible) kept.visible = now.visible;
  if (flags & kStateFullscreen) kept.fullscreen = now.fullscreen;
  const json state = {{"x", kept.x},
                      {"y", kept.y},
                      {"width", kept.width},
                      {"height", kept.height},
                      {"maximized", kept.maximized},
                      {"visible", kept.visible},
                      {"fullscreen", kept.fullscreen}};
  std::error_code ec;
  // A failure here is not reported on its own; the result of the write below is what the caller
  // gets.
  fs::create_directories(file.parent_path(), ec);
  return write_file_atomically(file, state.dump());
}

Result<unsigned> window_state_flags(std::string_view command, const json& args) {
  // The key must be known to exist before indexing, since operator[] on a const object requires
  // it.
  if (args.is_object() && (!args.contains("flags") || args["flags"].is_null()))
    return unsigned{kStateAll};
  const IpcPayload payload{args};
  const IpcArgs read(command, payload);
  const std::uint32_t flags = VARNICA_TRY(read.uint32("flags"));
  // The bits add up to 63, so 64 is the first number refused.
  if (flags > kStateAll) return Error::other(read.invalid("flags", "the flags are 0 to 63"));
  return flags;
}

// The far edges are inclusive: on an area from 0 to 1920, a width of 1920 fits at x 0 but not at x
// 1.
bool fits_on_monitor(const WindowState& s, int area_x, int area_y, int area_width, int area_height,
                     int min_width, int min_height) {
  return s.width >= min_width && s.height >= min_height && s.x >= area_x && s.y >= area_y &&
         s.x + s.width <= area_x + area_width && s.y + s.height <= area_y + area_height;
}

}  // namespace varnica::shell::commands
