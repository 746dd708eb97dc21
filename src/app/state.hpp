// AppState: the one application state, built once at start-up by new_app_state and shared by
// std::shared_ptr with the HTTP server, every route, the shell and the background tasks.
// It is never locked as a whole: each member carries its own protection (atomics, set-once
// slots, the registry's lock, the channels' own synchronisation) and may be used from any
// thread.
#pragma once
#include "core/clock.hpp"
#include "core/result.hpp"
#include "app/stop_phase.hpp"
#include "db/library.hpp"
#include "playback/direct_file.hpp"
#include "playback/svp_snapshot.hpp"
#include "server/remote_target.hpp"
#include "services/device_pairing/desktop_sessions.hpp"
#include "services/events.hpp"
#include "services/http_client.hpp"
#include "services/local_ip.hpp"
#include "services/migration/state.hpp"
#include "services/pairing_nonces.hpp"
#include "services/pin_unlock_limiter.hpp"
#include "services/rate_limiter.hpp"
#include "services/share/sessions.hpp"
#include "services/upnp/options.hpp"
#include "shell/asset_scope.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace varnica::addons {
class AddonManager;
class ModelDownloads;
}  // namespace varnica::addons
namespace varnica::playback::cast {
class CastService;
}
namespace varnica::playback {
class SvpManagerBridge;
class SvpTransitionGate;
class WebDownloads;
class WebDownloadRunner;
}  // namespace varnica::playback
namespace varnica::services::directory_watcher {
class DirectoryWatcher;
}
namespace varnica::services::transcode {
class TranscodeManager;
}
namespace varnica::services::task_queue {
struct TaskQueueControl;
}

namespace varnica {
class Runtime;
}

namespace varnica::app {

// A slot filled at most once, after the state is built; readers see nothing until then.
template <class T>
class SetOnce {
 public:
  // Stores `value` unless the slot is already filled; true when it was stored.
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

struct AppState {
  AppState(std::shared_ptr<db::Library> primary, std::string signing_secret,
           std::shared_ptr<playback::SvpSnapshotStore> svp_snapshot, std::uint16_t port,
           bool family_mode_locked, Runtime& runtime);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The primary library (the data directory) and the mounted ones.
  db::LibraryRegistry libraries;
  // The key of every bearer token; never logged or sent anywhere.
  const std::string signing_secret;
  // The library and migration event channels (256 messages each), without listeners at first.
  const std::shared_ptr<services::EventChannels> events;
  // The shared outgoing HTTP client (5 s connect time-out, no overall time-out, at most 10
  // redirects).
  const std::shared_ptr<services::HttpClient> http_client;
  // The SVP snapshot folder made by the process entry.
  const std::shared_ptr<playback::SvpSnapshotStore> svp_snapshot;
  // The SVP Manager's latest graph, written by the SVP bridge.
  const std::shared_ptr<playback::SvpManagerSnapshotSlot> svp_manager_snapshot =
      std::make_shared<playback::SvpManagerSnapshotSlot>();
  // The gate every SVP play and stop claims its transition number from.
  const std::shared_ptr<playback::SvpTransitionGate> svp_transitions;
  // The web video downloads for SVP playback by id; in memory only, empty at start.
  const std::shared_ptr<playback::WebDownloads> web_downloads;
  // Runs those downloads on threads of its own; stopped with the add-ons.
  const std::shared_ptr<playback::WebDownloadRunner> web_download_runner;
  // The SVP Manager bridge, set once by the setup hook, which also starts its pipe server.
  SetOnce<playback::SvpManagerBridge> svp_bridge;
  // The shell's asset-protocol scope, filled by the setup hook; grants go through
  // allow_asset_directory.
  SetOnce<shell::AssetScope> asset_scope;
  // The directory watcher, set once by the start-up worker.
  SetOnce<services::directory_watcher::DirectoryWatcher> watcher;
  // The target of the /remote proxy; absent until the window sets one.
  const std::shared_ptr<server::RemoteServerSlot> remote_server =
      std::make_shared<server::RemoteServerSlot>();
  // The HTTP port (VARNICA_PORT or 8790).
  const std::uint16_t port;
  // Whether family mode hides the directories not marked family-safe right now.
  std::atomic<bool> family_mode_locked;
  // True once the HTTP server listens; never set back.
  std::atomic<bool> server_ready{false};
  // Whether the HTTP server listens beyond loopback (local network access was on at start);
  // only then is the machine's LAN address one that reaches it.
  std::atomic<bool> serves_local_network{false};
  // The task queue's pause and running flags, wake-up signal and running-task tokens.
  const std::shared_ptr<services::task_queue::TaskQueueControl> task_queue_control;
  // The storage-migration job state; idle at every start, never stored.
  const std::shared_ptr<services::migration::MigrationState> migration =
      std::make_shared<services::migration::MigrationState>();
  // The request limiter of logins and device pairing (in memory only).
  const std::shared_ptr<services::RateLimiter> rate_limiter =
      std::make_shared<services::RateLimiter>();
  // The live share sessions and their creation limiter (in memory only).
  const std::shared_ptr<services::share::ShareSessions> share_sessions =
      std::make_shared<services::share::ShareSessions>();
  // The open desktop pairing sessions (in memory only, 120 s each).
  const std::shared_ptr<services::device_pairing::DesktopPairingSessions> desktop_pairing_sessions =
      std::make_shared<services::device_pairing::DesktopPairingSessions>();
  // The runtime the state's tasks and blocking jobs run on; it outlives the state.
  Runtime& runtime;
  // The add-on manager: every add-on's runtime state and its sidecar. Replaced (by tests)
  // only before the server starts.
  std::shared_ptr<addons::AddonManager> addons;
  // The model downloads' progress by model id; in memory only, empty at start.
  const std::shared_ptr<addons::ModelDownloads> model_download_progress;
  // The HLS transcode sessions. Replaced (by tests) only before the server starts.
  std::shared_ptr<services::transcode::TranscodeManager> transcodes;
  // What is cast to which receiver, and the files registered for receivers. Replaced (by
  // tests) only before the server starts.
  std::shared_ptr<playback::cast::CastService> cast;
  // The time of the PIN limiter and the pairing nonces. Replaced (by tests) only before the
  // server starts.
  const Clock* clock = &Clock::system();
  // Wrong family-mode PINs per client address.
  services::PinUnlockLimiter pin_unlock_limiter;
  // The nonces of the pairing QR codes shown so far.
  services::PairingNonces qr_nonces;
  // The route probe of the local-address detection and the UPnP search. Replaced (by tests)
  // only before the server starts.
  std::string local_ip_probe_address = services::kDefaultLocalIpProbeAddress;
  // The most an upload's body may hold, 1 GiB (every other route takes 2 MiB). Replaced (by
  // tests) only before the server starts.
  std::uint64_t upload_body_limit = std::uint64_t{1} << 30;
  services::upnp::UpnpOptions upnp;
  // The one media file opened straight from disk that the server serves, by its token.
  playback::DirectFileRegistry direct_files;
  // The orderly shutdown's stop phase; its steps are hooked in at start-up.
  StopPhase shutdown_once;

  const std::filesystem::path& data_dir() const { return libraries.primary()->root; }
};

// Builds the state over `data_dir`: creates the folder, opens it as the primary library
// ("Local Library"), settles the signing secret, makes the event channels, builds the add-on
// manager and reads the initial family-mode lock. Fails on the folder, the library or the secret;
// the setup hook reports that as "Failed to initialize app state: " and the error.
Result<std::shared_ptr<AppState>> new_app_state(
    const std::filesystem::path& data_dir, std::uint16_t port,
    std::shared_ptr<playback::SvpSnapshotStore> svp_snapshot, Runtime& runtime,
    db::PoolSettings main_pool_settings = db::PoolSettings::main());

// The family-mode lock at start-up, from the folder's settings.json read directly: on when
// `family_mode`.`enabled` is true and `auto_lock_on_start` is not false; off for a missing,
// unreadable or unparsable file and every other shape.
bool initial_family_mode_lock(const std::filesystem::path& data_dir);

}  // namespace varnica::app
