/*
 * Turns close requests, tray choices, exit requests and later launches into hiding the window,
 * showing it or ending the process. Quitting from the tray and an exit request both go through
 * start_shutdown, whose thread runs the cleanup, raises QuitFlag and then asks the loop to exit.
 * Until that flag is up, a close request only hides the window. A later launch with a media file
 * hops from its handler to the blocking pool and back to the main thread.
 */
#include "shell/lifecycle.hpp"

#include "app/command_line.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/desktop_open.hpp"
#include "playback/direct_file.hpp"
#include "shell/shell.hpp"

#include <boost/asio/post.hpp>

#include <thread>

namespace varnica::shell {
namespace {

constexpr const char* kLifecycleLogTarget = "varnica_lib";

// A shell with no registered QuitFlag counts as not quitting.
bool quitting(const Shell& shell) {
  const auto flag = shell.state<QuitFlag>();
  return flag && flag->value.load();
}

}  // namespace

bool handle_close_request(Shell& shell, Window& window) {
  if (quitting(shell)) {
    log_info(kLifecycleLogTarget, "Quit requested, closing window...");
    return false;
  }
  log_info(kLifecycleLogTarget, "Window close requested, hiding to tray...");
  if (auto main = shell.get_window(kMainWindowLabel)) (void)main->eval(std::string(kHideScript));
  (void)window.save_state();
  (void)window.hide();
  return true;
}

void unhide_main_window(Shell& shell) {
  const auto main = shell.get_window(kMainWindowLabel);
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->eval(std::string(kUnhideScript));
  (void)main->set_focus();
}

void handle_tray_menu_event(Shell& shell, std::string_view item_id, std::uint16_t port) {
  if (item_id == "open") {
    unhide_main_window(shell);
  } else if (item_id == "browser") {
    (void)platform::open_with_desktop("http://127.0.0.1:" + std::to_string(port));
  } else if (item_id == "quit") {
    start_shutdown(shell);
  }
}

// Order matters: the flag goes up after the stop phase and before exit(), so a close request
// handled from then on is let through. A repeated call skips the finished phase but still asks for
// the exit.
void shutdown_cleanup(Shell& shell) {
  if (const auto state = shell.state<app::AppState>(); state && state->shutdown_once.run())
    log_info(kLifecycleLogTarget, "[Shutdown] Stop phase done");
  if (const auto flag = shell.state<QuitFlag>()) flag->value = true;
  shell.exit(0);
}

void start_shutdown(Shell& shell) {
  // A thread of its own: the blocking pool may be full of long calls that only end with the
  // process, and the stop phase must not queue behind them.
  std::thread([&shell] { shutdown_cleanup(shell); }).detach();
}

bool handle_exit_request(Shell& shell) {
  // Refusing keeps the loop alive while the stop phase runs on its own thread; shutdown_cleanup
  // ends it later through exit(0).
  start_shutdown(shell);
  return true;
}

void handle_second_instance(Shell& shell, Launch launch) {
  if (quitting(shell)) return;
  const auto state = shell.state<app::AppState>();
  const app::CommandLine line = app::parse_command_line(launch.args);
  if (!state || !line.media_candidate) {
    unhide_main_window(shell);
    return;
  }
  // ffprobe may take seconds: the checks run on the blocking pool, the rest back on the
  // main thread.
  boost::asio::post(shell.runtime().blocking(), [&shell, state, line, dir = launch.working_dir] {
    auto checked = playback::validate_media_path(*line.media_candidate, dir);
    shell.post([&shell, state, line, checked = std::move(checked)]() mutable {
      // Asked again because a shutdown may have finished its stop phase while the file was being
      // checked.
      if (quitting(shell)) return;
      // A file that fails the check emits no event, but the window is still shown below.
      if (checked) {
        playback::DirectMediaFile file = std::move(*checked);
        playback::attach_token(state->direct_files, file);
        file.svp = line.svp;
        file.muted = line.mute;
        log_info(kLifecycleLogTarget,
                 "[DirectFile] opening media from second instance " + file.filename);
        (void)shell.emit("direct-file-open-requested",
                         playback::serialize_direct_media_file(file).dump());
      }
      unhide_main_window(shell);
    });
  });
}

}  // namespace varnica::shell
