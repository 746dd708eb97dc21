// The add-on manager: the runtime state of every catalog add-on and the operations that
// start and stop their sidecars. One per process, owned by the application state; every
// member may be called from any thread. Operations block (process runs, health probes):
// call them from the blocking pool.
#pragma once
#include "addons/catalog.hpp"
#include "addons/files.hpp"
#include "addons/lada/probe.hpp"
#include "addons/lada_install/trust.hpp"
#include "addons/sidecar.hpp"
#include "core/sharded_map.hpp"
#include "platform/process.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace varnica::services::task_queue {
struct AddonLookup;
}

namespace varnica::addons {

// A started sidecar. Its mutex guards the process; the token is the launch's own secret.
struct SidecarChild {
  std::mutex mutex;
  platform::Process process;
  std::string token;
  std::shared_ptr<SidecarOutputTail> output = std::make_shared<SidecarOutputTail>();
};

struct AddonRuntimeState {
  AddonStatus status;
  std::optional<nlohmann::json> installation_progress;
  std::shared_ptr<SidecarChild> process;
  // The sidecar ended without being asked to since its last start; a task that needs it
  // starts it once.
  bool exited_unasked = false;
  // Only "lada" has one.
  std::optional<lada::LadaReadiness> readiness;
};

struct AddonManagerOptions {
  std::filesystem::path data_dir;
  HealthWait health;
  // How long a stop waits for the killed sidecar to end.
  std::chrono::milliseconds stop_wait{5000};
  // Replaces the scripts written before a start (tests).
  std::function<std::vector<SourceFile>(std::string_view id)> sources;
  // Replaces an add-on's catalog port (tests); nothing keeps the catalog's.
  std::function<std::optional<std::uint16_t>(std::string_view id)> port;
  // The settings file's "auto_tagger" section, merged over its defaults.
  std::function<nlohmann::json()> tagger_settings;
  // The LADA release this program trusts, and the host's accelerators as seen when a
  // decision needs them (tests replace both).
  lada::LadaTrust lada_trust = lada::default_lada_trust();
  lada::AcceleratorObserver observe_accelerators = [] { return lada::observe_lada_accelerators(); };
};

using OpResult = Result<void, std::string>;

class AddonManager {
 public:
  explicit AddonManager(AddonManagerOptions options);
  ~AddonManager();
  AddonManager(const AddonManager&) = delete;
  AddonManager& operator=(const AddonManager&) = delete;

  const std::filesystem::path& data_dir() const { return options_.data_dir; }

  // Writes the scripts, starts the add-on's uvicorn server and waits for its health route;
  // then the add-on is running and state.json remembers it.
  OpResult start_sidecar(std::string_view id);

  // Kills the sidecar's process tree. An ordinary stop leaves "installed" (or
  // "not_installed" without a venv) and {"enabled": false}; a repair stop keeps "repairing".
  OpResult stop_addon(std::string_view id, bool repair_stop);

  // Replaces the status; an id without state is ignored.
  void set_addon_status(std::string_view id, AddonStatus status);
  // Runs `fn(AddonRuntimeState&)` under the entry's write access; false without an entry.
  bool with_state(std::string_view id, const std::function<void(AddonRuntimeState&)>& fn);
  // Runs `fn(const AddonRuntimeState&)` under the entry's read access; false without an entry.
  bool read_state(std::string_view id,
                  const std::function<void(const AddonRuntimeState&)>& fn) const;
  std::optional<AddonStatus> status_of(std::string_view id) const;
  std::optional<nlohmann::json> installation_progress_of(std::string_view id) const;

  // The scripts an install or start writes into the add-on folder.
  std::vector<SourceFile> sources_of(std::string_view id) const;
  // The sidecar's port: the catalog's, unless the options replace it.
  std::optional<std::uint16_t> port_of(const AddonCatalogEntry& entry) const;
  // "http://127.0.0.1:{port}" of a running add-on with a port.
  std::optional<std::string> sidecar_base_url(std::string_view id) const;
  // The token the running sidecar of `id` expects in "X-Varnica-Sidecar-Token".
  std::optional<std::string> sidecar_token(std::string_view id) const;
  // The variables an add-on's sidecar gets besides the token, PATH and PYTHONUNBUFFERED.
  EnvList sidecar_environment(std::string_view id) const;

  // Starts the sidecar of `id` again when it ended without being asked to since its last
  // start (its end is settled here when its watcher has not got to it yet). True when this
  // call started it and it runs; starts are serialised, so waiting callers find it running.
  bool restart_exited_sidecar(std::string_view id);

  // Starts every installed Python add-on whose state.json says enabled, in catalog order;
  // failures are logged. Answers how many were started.
  int resume_enabled_sidecars();

  // With the LADA permit taken without waiting: probes the installed deployment with the
  // configured accelerator and stores the outcome as the readiness. A busy permit answers
  // "probing" and stores nothing. Never fails.
  lada::LadaReadiness probe_lada_addon(std::chrono::milliseconds limit = lada::kProbeTimeout);
  std::optional<lada::LadaReadiness> lada_readiness() const;
  void set_lada_readiness(lada::LadaReadiness readiness);
  // The release identity a probe report must confirm.
  lada::LadaReleaseIdentityPins lada_identity_pins() const;

  // Installs, repairs or updates the LADA deployment with the permit taken without waiting;
  // the add-on's status, readiness and progress follow the run and are settled on every
  // exit. Answers the ready verdict, or the failure's text.
  Result<lada::LadaReadiness, std::string> install_lada_addon(
      bool accepted_license, std::chrono::milliseconds probe_timeout = lada::kProbeTimeout);
  // Asks the running LADA installation to stop; false when none reports progress.
  bool cancel_lada_install();
  // Waits until no LADA operation runs and keeps the next one out while held.
  std::unique_lock<std::mutex> wait_for_lada_permit();

  // Held while an install, repair or removal changes an add-on's files; ends the change
  // when dropped.
  class DiskChange {
   public:
    DiskChange(AddonManager& manager, std::string id) : manager_(&manager), id_(std::move(id)) {}
    DiskChange(DiskChange&& o) noexcept
        : manager_(std::exchange(o.manager_, nullptr)), id_(std::move(o.id_)) {}
    DiskChange(const DiskChange&) = delete;
    DiskChange& operator=(const DiskChange&) = delete;
    DiskChange& operator=(DiskChange&&) = delete;
    ~DiskChange();

   private:
    AddonManager* manager_;
    std::string id_;
  };
  // Begins a change of `id`'s files, or nothing while another change of it is under way.
  std::optional<DiskChange> begin_disk_change(std::string_view id);
  // Whether a change of `id`'s files is under way now (an install, for one).
  bool disk_change_under_way(std::string_view id) const;

  // Raises the LADA cancellation and waits for the running LADA operation to end; then
  // refuses every later start, waits for the starts and stops under way, kills every
  // sidecar and marks each installed add-on "stopped". state.json is kept for the next run.
  void shutdown();

  // The task queue's view: statuses, URLs and tokens; from a manager that may be changed,
  // also the restart of a sidecar that ended unasked.
  services::task_queue::AddonLookup lookup() const;
  services::task_queue::AddonLookup lookup();

 private:
  enum class StartCause {
    Asked,
    // The restart after an end nobody asked for: only while that end is still the last word
    // on the add-on, checked in the same entry access that makes it "starting", so a stop
    // that lands first always wins.
    AfterUnaskedExit,
  };
  OpResult start_sidecar(std::string_view id, StartCause cause);
  // Kills the sidecar's process tree and waits up to stop_wait for it; `announce` logs the
  // kill and a sidecar still alive after the wait, as the program's shutdown does.
  void terminate(const std::shared_ptr<SidecarChild>& child, std::string_view id,
                 bool announce = false);
  // Kills the leftovers of the groups recorded for `id`; answers how many.
  int kill_recorded_group(std::string_view id);
  // Follows a running sidecar on a thread of its own until it ends or is no longer the
  // add-on's; an end nobody asked for is settled at once.
  void watch_sidecar(std::string id, std::shared_ptr<SidecarChild> child);
  // When `child` is still the running sidecar of `id`: reaps it, logs its exit status and
  // leaves "stopped" (a clean exit) or "error" with its last output line.
  void settle_unasked_exit(std::string_view id, const std::shared_ptr<SidecarChild>& child);

  AddonManagerOptions options_;
  ShardedMap<AddonRuntimeState> states_;
  std::shared_mutex lifecycle_lock_;
  std::atomic<bool> shutting_down_{false};
  // Serialises the LADA operations (probe, install, uninstall); only its holder changes the
  // LADA folders or writes readiness.json.
  std::mutex lada_operation_permit_;
  std::atomic<bool> lada_cancel_requested_{false};
  mutable std::mutex disk_changes_mutex_;
  std::set<std::string, std::less<>> disk_changes_;
  std::mutex restart_mutex_;
  // The sidecar watchers still running; the shutdown waits for them.
  std::mutex watchers_mutex_;
  std::condition_variable watchers_done_;
  int watchers_ = 0;
};

}  // namespace varnica::addons
