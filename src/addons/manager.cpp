// The add-on manager's runtime states, disk changes and shutdown; the sidecar lifecycle is in
// manager_sidecars.cpp and the LADA operations in manager_lada.cpp.
#include "addons/manager.hpp"

#include "addons/lada/deployment.hpp"
#include "addons/lada_install/activation.hpp"
#include "core/log.hpp"
#include "services/task_queue/addons.hpp"

#include <fmt/format.h>

#include <utility>

namespace varnica::addons {
namespace {

using State = AddonStatus::State;

}  // namespace

AddonManager::AddonManager(AddonManagerOptions options) : options_(std::move(options)) {
  // Must come before the installed check below: a swap cut off halfway can leave the active folder
  // missing, and LADA would then be listed as not installed.
  lada::recover_interrupted_lada_activation(options_.data_dir / "addons");
  for (const auto& entry : addon_catalog()) {
    AddonRuntimeState state;
    const bool installed = is_addon_installed(options_.data_dir, entry);
    state.status = AddonStatus::of(installed ? State::Installed : State::NotInstalled);
    // An installed LADA starts as probing, since nothing has verified it in this session yet;
    // probe_lada_addon later stores the real outcome.
    if (entry.id == kLada) {
      state.readiness =
          installed ? lada::LadaReadiness::of(lada::LadaReadinessStatus::Probing,
                                              "Scheduling LADA verification for this app session",
                                              lada::configured_lada_backend(options_.data_dir))
                    : lada::lada_not_installed(options_.data_dir);
    }
    states_.insert(entry.id, std::move(state));
  }
  log_info(kManagerTarget, fmt::format("[AddonManager] Initialized with {} addons (data_dir: {})",
                                       addon_catalog().size(), options_.data_dir.string()));
}

// Does nothing further when shutdown was already called, as only the first call gets past its
// flag.
AddonManager::~AddonManager() {
  shutdown();
}

void AddonManager::set_addon_status(std::string_view id, AddonStatus status) {
  states_.write(id, [&](AddonRuntimeState& s) { s.status = std::move(status); });
}

bool AddonManager::with_state(std::string_view id,
                              const std::function<void(AddonRuntimeState&)>& fn) {
  return states_.write(id, fn);
}

bool AddonManager::read_state(std::string_view id,
                              const std::function<void(const AddonRuntimeState&)>& fn) const {
  return states_.read(id, fn);
}

std::vector<SourceFile> AddonManager::sources_of(std::string_view id) const {
  return options_.sources ? options_.sources(id) : addon_sources(id);
}

// The status is copied out under the read access, so the caller holds a snapshot and no lock. An
// unknown id gives no value.
std::optional<AddonStatus> AddonManager::status_of(std::string_view id) const {
  std::optional<AddonStatus> out;
  states_.read(id, [&](const AddonRuntimeState& s) { out = s.status; });
  return out;
}

// No value can mean an unknown id as well as no installation under way.
std::optional<nlohmann::json> AddonManager::installation_progress_of(std::string_view id) const {
  std::optional<nlohmann::json> out;
  states_.read(id, [&](const AddonRuntimeState& s) { out = s.installation_progress; });
  return out;
}

// An entry without a catalog port stays without one, even when the options carry a replacement.
std::optional<std::uint16_t> AddonManager::port_of(const AddonCatalogEntry& entry) const {
  if (!entry.port) return std::nullopt;
  return options_.port ? options_.port(entry.id) : entry.port;
}

std::optional<std::string> AddonManager::sidecar_base_url(std::string_view id) const {
  const auto* entry = find_catalog_entry(id);
  if (!entry) return std::nullopt;
  const auto status = status_of(id);
  const auto port = port_of(*entry);
  if (!status || !status->is(State::Running) || !port) return std::nullopt;
  return fmt::format("http://127.0.0.1:{}", *port);
}

// Status and process are checked in one read access, so the token belongs to the sidecar that was
// running at that moment.
std::optional<std::string> AddonManager::sidecar_token(std::string_view id) const {
  std::optional<std::string> out;
  states_.read(id, [&](const AddonRuntimeState& s) {
    if (s.status.is(State::Running) && s.process) out = s.process->token;
  });
  return out;
}

// The mutex is held only while the id is entered; after that the id's presence in the set marks
// the change, until the returned object is destroyed. A second request for the same id gets
// nothing and does not wait.
std::optional<AddonManager::DiskChange> AddonManager::begin_disk_change(std::string_view id) {
  std::lock_guard lock(disk_changes_mutex_);
  if (!disk_changes_.emplace(id).second) return std::nullopt;
  return DiskChange(*this, std::string(id));
}

bool AddonManager::disk_change_under_way(std::string_view id) const {
  std::lock_guard lock(disk_changes_mutex_);
  return disk_changes_.find(id) != disk_changes_.end();
}

AddonManager::DiskChange::~DiskChange() {
  // A moved-from object has no manager and must not erase the id its successor holds. The test
  // must also stay ahead of the lock: begin_disk_change destroys its moved-from temporary while
  // holding this same mutex, and locking it again would deadlock.
  if (!manager_) return;
  std::lock_guard lock(manager_->disk_changes_mutex_);
  manager_->disk_changes_.erase(id_);
}

void AddonManager::shutdown() {
  // Only the first caller does the work; a later one returns at once, even if the first is still
  // busy. The flag is raised before the LADA cancellation because install_lada_addon clears that
  // cancellation and then reads this flag.
  if (shutting_down_.exchange(true)) return;
  // A LADA operation under way ends (cancelled) before the sidecars go.
  lada_cancel_requested_ = true;
  { std::lock_guard permit(lada_operation_permit_); }
  // Taken exclusively, so it waits for every holder, shared or not, and keeps new ones out until
  // the function returns.
  std::unique_lock lifecycle(lifecycle_lock_);
  log_info(kManagerTarget, "[AddonManager] Stopping all running addons...");
  for (const auto& entry : addon_catalog()) {
    std::shared_ptr<SidecarChild> child;
    // The process is taken out under the entry's access but killed after it is released, so
    // readers of the state are not held up while the kill waits. An add-on in error or repairing
    // also becomes stopped; only one that is not installed keeps its status.
    states_.write(entry.id, [&](AddonRuntimeState& s) {
      child = std::move(s.process);
      s.process.reset();
      if (!s.status.is(State::NotInstalled)) s.status = AddonStatus::of(State::Stopped);
    });
    terminate(child, entry.id, true);
  }
  {
    // Each watcher sees its sidecar gone within its pause; none may outlive the manager.
    std::unique_lock lock(watchers_mutex_);
    // With no watcher left the condition holds at once and no notification is needed.
    watchers_done_.wait(lock, [&] { return watchers_ == 0; });
  }
  log_info(kManagerTarget, "[AddonManager] All addons stopped");
}

// The functions in the result capture this manager, so it must outlive every copy of the lookup.
services::task_queue::AddonLookup AddonManager::lookup() const {
  namespace tq = services::task_queue;
  tq::AddonLookup lookup;
  lookup.status = [this](std::string_view id) {
    const auto status = status_of(id).value_or(AddonStatus{});
    // Indexed by the number of the manager's own state, so the order here must match
    // AddonStatus::State. A state inserted there without one here would shift each later entry to
    // the wrong meaning.
    static constexpr tq::AddonState kStates[] = {
        tq::AddonState::NotInstalled, tq::AddonState::Installed, tq::AddonState::Starting,
        tq::AddonState::Stopping,     tq::AddonState::Repairing, tq::AddonState::Running,
        tq::AddonState::Stopped,      tq::AddonState::Error};
    return tq::AddonStatus{kStates[static_cast<int>(status.state)], status.error};
  };
  lookup.base_url = [this](std::string_view id) { return sidecar_base_url(id); };
  lookup.token = [this](std::string_view id) { return sidecar_token(id); };
  return lookup;
}

services::task_queue::AddonLookup AddonManager::lookup() {
  // as_const picks the const overload; without it this function would call itself without end.
  auto full = std::as_const(*this).lookup();
  full.restart = [this](std::string_view id) { return restart_exited_sidecar(id); };
  return full;
}

}  // namespace varnica::addons
