// The program's side of the shell's life: a close that hides the window to the tray, the
// window shown again, the tray's items, a later launch handed over, and the orderly shutdown
// that every way of quitting runs. Handlers run on the main thread unless said otherwise.
#pragma once
#include "shell/single_instance.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace varnica::shell {

class Shell;
class Window;

// Evaluated in the page when the window hides and when it shows again.
inline constexpr std::string_view kHideScript =
    "document.querySelectorAll('video, audio').forEach(el => el.pause());"
    "document.querySelectorAll('img').forEach(el => { el.dataset.lazySrc = el.src; el.src = ''; "
    "});window.__varnica_hidden = true;";
inline constexpr std::string_view kUnhideScript =
    "if (window.__varnica_hidden) {document.querySelectorAll('img[data-lazy-src]').forEach(el "
    "=> { el.src = el.dataset.lazySrc; delete el.dataset.lazySrc; });window.__varnica_hidden = "
    "false;}";

// Set by the restart command before its shutdown: once the shell's loop has ended, the
// program releases its instance lock and runs itself again with the same arguments.
// Registered with the shell as a state.
struct RestartFlag {
  std::atomic<bool> value{false};
};

// A window asks to close: true (refuse) and the window hides to the tray, unless the quit
// flag is set.
bool handle_close_request(Shell& shell, Window& window);

// Shows, un-minimizes, restores and focuses the main window; each failure is ignored.
void unhide_main_window(Shell& shell);

// A tray item was chosen: "open", "browser" (the local address in the browser) or "quit".
void handle_tray_menu_event(Shell& shell, std::string_view item_id, std::uint16_t port);

// Runs the stop phase once per process, sets the quit flag and asks the shell to exit with 0.
// Blocks while the phase runs: call it on the runtime, never on the main thread.
void shutdown_cleanup(Shell& shell);
// Starts shutdown_cleanup on a thread of its own.
void start_shutdown(Shell& shell);

// The loop was asked to end without a code: refuses and starts the shutdown.
bool handle_exit_request(Shell& shell);

// A later launch was stopped and handed over: opens its media file (checked off the main
// thread; a relative path resolves in that launch's folder) and shows the window.
void handle_second_instance(Shell& shell, Launch launch);

}  // namespace varnica::shell
