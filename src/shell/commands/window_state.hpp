// The main window's size, position and state kept across runs in ".window-state.json" in the
// program's configuration folder. The file is replaced whole (a reader sees the old or the new
// one); every function may be called from any thread.
#pragma once
#include "core/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace varnica::shell::commands {

inline constexpr const char* kWindowStateFile = ".window-state.json";

// What a save or restore covers, one bit each; the page passes them as `flags`.
enum WindowStateFlag : unsigned {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  // Accepted, never kept: the window's decorations are the program's own.
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

struct WindowState {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool visible = true;
  bool fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

// $XDG_CONFIG_HOME/varnica/.window-state.json, else ~/.config/varnica/.window-state.json.
std::filesystem::path window_state_path();

// The state in `file`; nothing when it is missing or not a state (a damaged file is ignored).
std::optional<WindowState> read_window_state(const std::filesystem::path& file);

// Replaces the fields of `flags` in `file` with those of `now`, keeping the file's other
// fields (those of a file that is missing or damaged are the defaults).
Result<void> save_window_state(const std::filesystem::path& file, const WindowState& now,
                               unsigned flags);

// The `flags` argument of the save and restore commands: absent or null means all; a number
// beyond the known bits fails.
Result<unsigned> window_state_flags(std::string_view command, const nlohmann::json& args);

// Whether a saved window of this size at this position lies whole on a monitor whose area is
// given, and is at least the window's minimum size.
bool fits_on_monitor(const WindowState& state, int area_x, int area_y, int area_width,
                     int area_height, int min_width, int min_height);

}  // namespace varnica::shell::commands
