#include "app/setup.hpp"

#include "addons/manager.hpp"
#include "app/command_line.hpp"
#include "app/environment.hpp"
#include "app/http_start.hpp"
#include "app/settings.hpp"
#include "app/startup_worker.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "db/library.hpp"
#include "db/resilience.hpp"
#include "http/server.hpp"
#include "platform/process.hpp"
#include "playback/direct_file.hpp"
#include "playback/native_player.hpp"
#include "playback/native_video.hpp"
#include "playback/svp_bridge.hpp"
#include "playback/svp_bridge_pipe.hpp"
#include "playback/svp_snapshot.hpp"
#include "playback/svp_web.hpp"
#include "services/importer/vips_runtime.hpp"
#include "services/task_queue/worker.hpp"
#include "services/transcode/ffmpeg_probe.hpp"
#include "services/transcode/manager.hpp"
#include "shell/lifecycle.hpp"
#include "shell/paired_credentials.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSetupLogTarget = "varnica_lib";
constexpr const char* kLogFileName = "varnica.log";
// How long the stop waits for the task queue's running tasks, from the stop's start: beside
// the HTTP server's 3 s for the requests in flight, inside the program's 5 s stop.
constexpr std::chrono::seconds kTaskQueueStopWait{3};

// Holds the running HTTP server for the life of the shell.
using ServerSlot = SetOnce<http::HttpServer>;

Result<void> set_up_logging(const shell::Shell& shell) {
  const fs::path folder = shell.log_dir();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!add_log_file(folder / kLogFileName, kLogFileMaxBytes)) {
    return Error::io("Failed to set up logging: cannot open " + (folder / kLogFileName).string());
  }
  return ok();
}

void probe_main_database(const fs::path& data_dir) {
  const fs::path file = data_dir / db::kMainDatabaseFileName;
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  if (db::check_main_database(file)) {
    log_warn(kSetupLogTarget,
             "[Startup] Main database sidecars were quarantined; SQLite will rebuild from the "
             "main file");
  }
}

shell::TrayModel tray_model(shell::Shell& shell, std::uint16_t port) {
  shell::TrayModel tray;
  tray.tooltip = "Varnica";
  tray.menu = {
      {"open", "Open Varnica", true},
      {"browser", "Open in Browser", true},
      {"", "", true},
      {"quit", "Quit", true},
  };
  tray.on_menu_item = [&shell, port](std::string_view id) {
    shell::handle_tray_menu_event(shell, id, port);
  };
  return tray;
}

// The command line's media file for the page to take once, when it passes its checks.
std::shared_ptr<playback::StartupMediaSlot> startup_media(const std::vector<std::string>& args) {
  auto slot = std::make_shared<playback::StartupMediaSlot>();
  const CommandLine line = parse_command_line(args);
  if (!line.media_candidate) return slot;
  if (auto file = playback::validate_media_path(*line.media_candidate)) {
    file->svp = line.svp;
    file->muted = line.mute;
    log_info("varnica_lib", fmt::format("[DirectFile] captured startup video {}", file->filename));
    slot->put(std::move(*file));
  }
  return slot;
}

// The native video record, with a player only in a window that can host one and with mpv on
// PATH; the player's first frames and failures reach the page as "native-video-state".
std::shared_ptr<playback::NativeVideoState> native_video(shell::Shell& shell,
                                                         const std::shared_ptr<AppState>& state) {
  const auto surface = shell.video_surface();
  const auto mpv = platform::find_program("mpv");
  const fs::path socket_dir = shell::default_instance_dir();
  if (!surface || !mpv) return std::make_shared<playback::NativeVideoState>();
  if (auto dir = shell::ensure_instance_dir(socket_dir); !dir) {
    log_warn(kSetupLogTarget, "[Startup] No native video player: " + dir.error().message);
    return std::make_shared<playback::NativeVideoState>();
  }
  auto video = std::make_shared<playback::NativeVideoState>(true);
  playback::NativePlayerOptions options;
  options.program = *mpv;
  options.socket_dir = socket_dir;
  auto player = std::make_shared<playback::NativePlayer>(
      video, std::move(options),
      [state](const std::string& path) {
        return playback::native_video_file(state->libraries, state->direct_files,
                                           state->family_mode_locked.load(), path);
      },
      [&shell, surface](const nlohmann::ordered_json& answer) {
        if (answer["presentation"] == "web_fallback") shell.post([surface] { surface->hide(); });
        (void)shell.emit("native-video-state", answer.dump());
      });
  shell.manage(player);
  state->shutdown_once.set_step(StopStep::NativePlayer, [player] { player->shut_down(); });
  return video;
}

// VARNICA_SVP_IPC_SOCKET, else "mpvpipe" in the private single-instance runtime folder.
Result<fs::path> svp_pipe_location() {
  if (auto configured = playback::configured_svp_pipe_path()) return *configured;
  const fs::path dir = shell::default_instance_dir();
  VARNICA_TRY_VOID(shell::ensure_instance_dir(dir));
  return dir / playback::kSvpPipeName;
}

// The SVP Manager bridge: registered for its IPC command, held by the state, and served on
// its pipe by a task nobody awaits. Its events go to every page.
void start_svp_bridge(shell::Shell& shell, const std::shared_ptr<AppState>& state) {
  playback::SvpBridgeHost host;
  host.emit = [&shell](std::string_view event, std::string payload) {
    (void)shell.emit(event, std::move(payload));
  };
  host.main_display_name = [&shell] { return shell.display_name(shell::kMainWindowLabel); };
  auto bridge = std::make_shared<playback::SvpManagerBridge>(
      state->svp_snapshot, state->svp_manager_snapshot, std::move(host));
  shell.manage(bridge);
  state->svp_bridge.set(bridge);
  boost::asio::co_spawn(
      shell.runtime().io(),
      playback::run_svp_pipe_server(bridge, svp_pipe_location(), shell.runtime().blocking()),
      boost::asio::detached);
}

}  // namespace

Result<void> setup_app(shell::Shell& shell, std::shared_ptr<playback::SvpSnapshotStore> svp,
                       const std::vector<std::string>& args) {
  VARNICA_TRY_VOID(set_up_logging(shell));

  const fs::path data_dir = resolve_data_dir();
  std::error_code ignored;  // a folder that cannot be made fails the steps that need it
  fs::create_directories(data_dir, ignored);
  services::importer::set_pixel_limits(stored_pixel_limits(data_dir));
  // Before anything can reach an image decoder: libvips with its untrusted loaders blocked.
  services::importer::ensure_vips_started();
  const std::uint16_t port = resolve_http_port();

  probe_main_database(data_dir);

  auto made = new_app_state(data_dir, port, std::move(svp), shell.runtime());
  if (!made) return Error::other("Failed to initialize app state: " + made.error().message);
  std::shared_ptr<AppState> state = std::move(*made);
  state->migration->use_marker(state->libraries.primary()->root /
                               services::migration::kRunningMarkerName);
  if (auto probe = resolve_local_ip_probe()) state->local_ip_probe_address = std::move(*probe);
  if (auto ssdp = resolve_ssdp_destination()) {
    state->upnp.ssdp_address = std::move(ssdp->first);
    state->upnp.ssdp_port = ssdp->second;
  }
  shell.manage(state);

  start_svp_bridge(shell, state);
  shell.manage(startup_media(args));
  shell.manage(native_video(shell, state));
  shell.manage(std::make_shared<shell::PairedServerCredentials>(paired_credentials_path()));

  state->asset_scope.set(shell.shared_asset_scope());

  const auto frontend_dir = find_frontend_dir();
  log_info(kSetupLogTarget, "[Startup] Data dir: " + data_dir.string());
  log_info(kSetupLogTarget, "[Startup] Frontend dir: " + optional_path_debug_form(frontend_dir));

  // Both run alongside the rest of start-up: the server may answer before the libraries are
  // mounted. Its start reads the settings file, so it begins on the blocking pool.
  auto server_slot = std::make_shared<ServerSlot>();
  shell.manage(server_slot);
  boost::asio::post(shell.runtime().blocking(), [&shell, state, server_slot, frontend_dir] {
    if (auto server = app::start_app_http_server(state, frontend_dir)) {
      const std::uint16_t bound = (*server)->port();
      server_slot->set(std::shared_ptr<http::HttpServer>(std::move(*server)));
      shell.open_app_page(bound);
    }
  });
  boost::asio::co_spawn(shell.runtime().io(), run_startup_worker(state), boost::asio::detached);
  // The queue is stopped first so that its tasks wind down while the other steps run, and
  // waited for last, before the exit checkpoint; the wait counts from the stop's start.
  state->shutdown_once.set_step(StopStep::TaskQueue, [control = state->task_queue_control] {
    services::task_queue::stop_task_queue(*control);
  });
  state->shutdown_once.set_step(StopStep::TaskQueueDrain, [control = state->task_queue_control] {
    if (!services::task_queue::wait_for_task_queue(*control, kTaskQueueStopWait))
      log_warn(kSetupLogTarget,
               "[Shutdown] A task was still running; it runs again at the next start");
  });
  // The web downloads feed the SVP add-on: they end first.
  state->shutdown_once.set_step(StopStep::Addons,
                                [addons = state->addons, downloads = state->web_download_runner] {
                                  downloads->stop();
                                  addons->shutdown();
                                });
  state->shutdown_once.set_step(StopStep::Transcodes,
                                [transcodes = state->transcodes] { transcodes->shutdown(); });
  state->shutdown_once.set_step(StopStep::HttpListener, [server_slot] {
    if (auto server = server_slot->get()) server->stop();
  });
  // The encoder trials take seconds: run them now, so the first transcode does not wait;
  // then start its source probe ahead.
  boost::asio::post(shell.runtime().blocking(), [transcodes = state->transcodes] {
    services::transcode::encoder_caps();
    transcodes->prepare_next_probe();
  });

  if (!shell.get_window(shell::kMainWindowLabel)) {
    return Error::other("The application declares no window labelled \"main\"");
  }
  shell.manage(std::make_shared<shell::QuitFlag>());
  shell.manage(std::make_shared<shell::RestartFlag>());
  shell.set_handlers({[&shell](shell::Window& w) { return shell::handle_close_request(shell, w); },
                      [&shell] { return shell::handle_exit_request(shell); }});
  VARNICA_TRY_VOID(shell.set_tray(tray_model(shell, port)));

  log_info(kSetupLogTarget, "[Startup] Varnica v2 started with its embedded backend");
  return ok();
}

}  // namespace varnica::app
