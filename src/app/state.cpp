/*
 * Assembles the shared application state from a data directory. The steps that can fail run first,
 * each returning its error early, so the AppState constructor is only given a library and a secret
 * that were obtained. The family-mode lock is read from the stored settings at the same point and
 * becomes the starting value of an atomic flag.
 */
#include "app/state.hpp"

#include "addons/manager.hpp"
#include "addons/models.hpp"
#include "app/credentials.hpp"
#include "app/settings.hpp"
#include "playback/cast/service.hpp"
#include "playback/svp_transition_gate.hpp"
#include "playback/svp_web.hpp"
#include "core/runtime.hpp"
#include "services/task_queue/control.hpp"
#include "services/transcode/manager.hpp"

#include <nlohmann/json.hpp>

namespace varnica::app {

namespace fs = std::filesystem;

namespace {

addons::AddonManagerOptions addon_manager_options(const fs::path& data_dir) {
  addons::AddonManagerOptions options;
  options.data_dir = data_dir;
  // The callback owns a copy of the path and looks the section up when it is called, so nothing is
  // read while the options are built.
  options.tagger_settings = [data_dir] { return get_settings_section(data_dir, "auto_tagger"); };
  return options;
}

}  // namespace

// Members initialise in the order the struct declares them, not the order listed here. `libraries`
// must stay declared before `addons` and `model_download_progress`, which take their root from it
// because `primary` has been moved from by then; `web_downloads` must likewise precede its runner.
AppState::AppState(std::shared_ptr<db::Library> primary, std::string signing_secret,
                   std::shared_ptr<playback::SvpSnapshotStore> svp_snapshot, std::uint16_t port,
                   bool family_mode_locked, Runtime& runtime)
    : libraries(std::move(primary)),
      signing_secret(std::move(signing_secret)),
      events(std::make_shared<services::EventChannels>()),
      http_client(std::make_shared<services::HttpClient>()),
      svp_snapshot(std::move(svp_snapshot)),
      svp_transitions(std::make_shared<playback::SvpTransitionGate>()),
      web_downloads(std::make_shared<playback::WebDownloads>()),
      web_download_runner(std::make_shared<playback::WebDownloadRunner>(web_downloads)),
      port(port),
      family_mode_locked(family_mode_locked),
      task_queue_control(std::make_shared<services::task_queue::TaskQueueControl>()),
      runtime(runtime),
      addons(
          std::make_shared<addons::AddonManager>(addon_manager_options(libraries.primary()->root))),
      model_download_progress(std::make_shared<addons::ModelDownloads>(
          addons::ModelDownloadsOptions{libraries.primary()->root})),
      transcodes(std::make_shared<services::transcode::TranscodeManager>()),
      cast(std::make_shared<playback::cast::CastService>()) {}

bool initial_family_mode_lock(const fs::path& data_dir) {
  const nlohmann::json settings = load_settings_file(data_dir);
  if (!settings.is_object()) return false;
  const auto family = settings.find("family_mode");
  if (family == settings.end() || !family->is_object()) return false;
  const auto enabled = family->find("enabled");
  // The type test comes first because `get<bool>` throws on a non-boolean; a stored 1 or "true"
  // therefore leaves the lock off.
  if (enabled == family->end() || !enabled->is_boolean() || !enabled->get<bool>()) return false;
  const auto auto_lock = family->find("auto_lock_on_start");
  // The fallback is reversed here: once enabled, a missing key or a non-boolean such as "no" still
  // locks, and only a literal false starts unlocked.
  return auto_lock == family->end() || !auto_lock->is_boolean() || auto_lock->get<bool>();
}

Result<std::shared_ptr<AppState>> new_app_state(
    const fs::path& data_dir, std::uint16_t port,
    std::shared_ptr<playback::SvpSnapshotStore> svp_snapshot, Runtime& runtime,
    db::PoolSettings main_pool_settings) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // A folder that already exists sets no error.
  if (ec) {
    return Error::io("Failed to create data directory " + data_dir.string() + ": " + ec.message());
  }
  auto primary = VARNICA_TRY(
      db::create_library(data_dir, std::string(db::kPrimaryLibraryName), main_pool_settings));
  std::string secret = VARNICA_TRY(obtain_signing_secret(data_dir));
  return std::make_shared<AppState>(std::move(primary), std::move(secret), std::move(svp_snapshot),
                                    port, initial_family_mode_lock(data_dir), runtime);
}

}  // namespace varnica::app
