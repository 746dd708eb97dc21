#include "addons/manager.hpp"

#include "addons/lada_install/activation.hpp"
#include "addons/lada_install/pipeline.hpp"
#include "addons/tagger_deployment.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "services/task_queue/addons.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace varnica::addons {
namespace {

namespace fs = std::filesystem;
using State = AddonStatus::State;

constexpr std::string_view kTokenVariable = "VARNICA_SIDECAR_TOKEN";
constexpr std::size_t kTokenBytes = 32;

fs::path sidecar_pid_path(const fs::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "sidecar.pid";
}

// Written by the Auto Tagger sidecar while its runtime diagnostic's probe runs.
fs::path diagnostic_pid_path(const fs::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "runtime-diagnostic.pid";
}

// The shortest decimal text that reads back as the same double (0.35, 1).
std::string shortest_number(double value) {
  return fmt::format("{}", value);
}

// The catalog entry of a sidecar this manager starts, or why `id` has none.
Result<const AddonCatalogEntry*, std::string> python_sidecar(std::string_view id,
                                                             std::string_view bundle) {
  const auto* entry = find_catalog_entry(id);
  if (!entry) return fmt::format("Unknown addon: {}", id);
  if (entry->installation == AddonInstallation::ManagedBundle)
    return fmt::format(fmt::runtime(bundle), id);
  if (entry->runtime == AddonRuntime::Builtin) {
    return fmt::format("Addon '{}' does not require a sidecar", id);
  }
  return entry;
}

// Without a deployment the add-on is simply not installed; the platform is supported.
lada::LadaReadiness lada_not_installed(const fs::path& data_dir) {
  return lada::LadaReadiness::of(lada::LadaReadinessStatus::NotInstalled,
                                 "Install the LADA add-on to enable video restoration",
                                 lada::configured_lada_backend(data_dir));
}

bool is_tagger_model(const std::string& name) {
  return name == "vit-v3" || name == "eva02-large-v3" || name == "swinv2-v3";
}

}  // namespace

AddonManager::AddonManager(AddonManagerOptions options) : options_(std::move(options)) {
  lada::recover_interrupted_lada_activation(options_.data_dir / "addons");
  for (const auto& entry : addon_catalog()) {
    AddonRuntimeState state;
    const bool installed = is_addon_installed(options_.data_dir, entry);
    state.status = AddonStatus::of(installed ? State::Installed : State::NotInstalled);
    if (entry.id == kLada) {
      state.readiness =
          installed ? lada::LadaReadiness::of(lada::LadaReadinessStatus::Probing,
                                              "Scheduling LADA verification for this app session",
                                              lada::configured_lada_backend(options_.data_dir))
                    : lada_not_installed(options_.data_dir);
    }
    states_.insert(entry.id, std::move(state));
  }
  log_info(kManagerTarget, fmt::format("[AddonManager] Initialized with {} addons (data_dir: {})",
                                       addon_catalog().size(), options_.data_dir.string()));
}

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

std::optional<AddonStatus> AddonManager::status_of(std::string_view id) const {
  std::optional<AddonStatus> out;
  states_.read(id, [&](const AddonRuntimeState& s) { out = s.status; });
  return out;
}

std::optional<nlohmann::json> AddonManager::installation_progress_of(std::string_view id) const {
  std::optional<nlohmann::json> out;
  states_.read(id, [&](const AddonRuntimeState& s) { out = s.installation_progress; });
  return out;
}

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

std::optional<std::string> AddonManager::sidecar_token(std::string_view id) const {
  std::optional<std::string> out;
  states_.read(id, [&](const AddonRuntimeState& s) {
    if (s.status.is(State::Running) && s.process) out = s.process->token;
  });
  return out;
}

EnvList AddonManager::sidecar_environment(std::string_view id) const {
  if (id != kAutoTagger) return {};
  const auto section = options_.tagger_settings ? options_.tagger_settings() : nlohmann::json();
  const auto text_or = [&](const char* key, const char* fallback) -> std::string {
    if (section.is_object() && section.contains(key) && section[key].is_string()) {
      return section[key].get<std::string>();
    }
    return fallback;
  };
  const auto number_or = [&](const char* key, double fallback) {
    if (section.is_object() && section.contains(key) && section[key].is_number()) {
      return section[key].get<double>();
    }
    return fallback;
  };
  // Only the three tagger names may become a folder name under models/tagger.
  std::string model = text_or("model", "vit-v3");
  if (!is_tagger_model(model)) {
    log_warn(kManagerTarget,
             fmt::format("[AddonManager] Unknown Auto Tagger model {}; starting vit-v3",
                         nlohmann::json(model).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace)));
    model = "vit-v3";
  }
  const auto* entry = find_catalog_entry(kAutoTagger);
  const auto record = read_dependency_deployment(addon_dir(options_.data_dir, id));
  const auto from_record = [&](auto member) -> std::string {
    return record ? std::string(member(*record)) : std::string();
  };
  return {
      {"TAGGER_MODEL_DIR", (options_.data_dir / "models" / "tagger" / model).string()},
      {"TAGGER_MODEL", model},
      {"TAGGER_REQUESTED_DEVICE", text_or("device", "auto")},
      {"TAGGER_THRESHOLD", shortest_number(number_or("general_threshold", 0.35))},
      {"TAGGER_CHARACTER_THRESHOLD", shortest_number(number_or("character_threshold", 0.75))},
      {"TAGGER_DEPLOYMENT_DESIRED",
       dependency_revision(addon_dependency_list(kAutoTagger, entry->python_packages))},
      {"TAGGER_DEPLOYMENT_INSTALLED",
       from_record([](const auto& r) { return r.installed_revision; })},
      {"TAGGER_DEPLOYMENT_RUNTIME", from_record([](const auto& r) { return r.runtime; })},
      {"TAGGER_DEPLOYMENT_WARNING",
       from_record([](const auto& r) { return r.warning.value_or(""); })},
  };
}

namespace {

// Kills what is left of the group recorded in `path` ("<group> <leader start>") and
// removes the record.
void kill_group_of_record(const fs::path& path, std::string_view id) {
  std::ifstream in(path);
  int pgid = 0;
  std::uint64_t start = 0;
  if (in >> pgid >> start) {
    const int killed = platform::kill_recorded_group(pgid, start);
    if (killed > 0) {
      log_warn(kManagerTarget,
               fmt::format("[AddonManager] Killed {} leftover process(es) of '{}' (group {})",
                           killed, id, pgid));
    }
  }
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

void AddonManager::kill_recorded_group(std::string_view id) {
  kill_group_of_record(sidecar_pid_path(options_.data_dir, id), id);
  kill_group_of_record(diagnostic_pid_path(options_.data_dir, id), id);
}

void AddonManager::terminate(const std::shared_ptr<SidecarChild>& child, std::string_view id,
                             bool announce) {
  if (!child) return;
  std::unique_lock lock(child->mutex);
  const int pid = child->process.pid();
  if (pid <= 0) return;
  if (announce && !child->process.has_exited())
    log_info(kManagerTarget, fmt::format("[AddonManager] Killing addon '{}' (PID {})", id, pid));
  (void)platform::kill_process_tree(pid);
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + options_.stop_wait;
  while (!child->process.has_exited() && clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (child->process.has_exited()) {
    child->process.terminate();
  } else {
    if (announce)
      log_warn(kManagerTarget,
               fmt::format("[AddonManager] Timed out waiting for addon '{}' to exit", id));
    // Still not gone: reap it whenever it ends, without holding the caller.
    std::thread([process = std::move(child->process)]() mutable { (void)process.wait(); }).detach();
  }
  std::error_code ec;
  fs::remove(sidecar_pid_path(options_.data_dir, id), ec);
  // A probe the sidecar ran in a group of its own outlives the sidecar's group.
  kill_group_of_record(diagnostic_pid_path(options_.data_dir, id), id);
}

OpResult AddonManager::start_sidecar(std::string_view id) {
  std::shared_lock lifecycle(lifecycle_lock_);
  if (shutting_down_) return std::string("Application shutdown is in progress");
  const auto found = python_sidecar(id, "Addon '{}' is started only for an owned playback session");
  if (!found) return found.error();
  const AddonCatalogEntry* entry = *found;
  std::optional<std::string> refusal;
  bool already_running = false;
  const bool known = states_.write(id, [&](AddonRuntimeState& s) {
    if (s.status.transitional()) {
      refusal = fmt::format("Addon '{}' is already changing state", id);
    } else if (s.status.is(State::NotInstalled)) {
      refusal = fmt::format("Addon '{}' is not installed", id);
    } else if (s.status.is(State::Running)) {
      already_running = true;
    } else {
      s.status = AddonStatus::of(State::Starting);
    }
  });
  if (!known) return fmt::format("No state for addon '{}'", id);
  if (refusal) return *refusal;
  if (already_running) return {};

  const fs::path dir = addon_dir(options_.data_dir, id);
  const fs::path python = venv_python_path(options_.data_dir, id);
  const std::uint16_t port = *port_of(*entry);
  const auto fail = [&](std::string status_text, std::string message) -> OpResult {
    set_addon_status(id, AddonStatus::failed(std::move(status_text)));
    return message;
  };

  for (const auto& [name, text] : sources_of(id)) {
    if (auto r = write_file(dir / name, text); !r) {
      log_warn(kManagerTarget, fmt::format("[AddonManager] Failed to deploy {} for '{}': {}", name,
                                           id, r.error().message));
    }
  }
  std::error_code ec;
  if (!fs::exists(python, ec)) {
    return fail("venv python not found", "Virtual environment python binary not found");
  }
  if (id == kAutoTagger) {
    if (auto r = check_tagger_python_version(python); !r) {
      return fail(r.error(),
                  fmt::format("{}; use Repair to recreate the managed environment", r.error()));
    }
    // The status keeps the reconciliation's own text; the caller's message says what failed.
    std::optional<std::pair<std::string, std::string>> failure;
    try {
      if (auto r = run_tagger_dependency_job(dir, addon_venv_dir(options_.data_dir, id),
                                             addon_dependency_list(id, entry->python_packages));
          !r) {
        failure.emplace(r.error(),
                        fmt::format("Auto Tagger dependency reconciliation failed: {}", r.error()));
      }
    } catch (const std::exception& e) {
      const auto text = fmt::format("Dependency reconciliation task failed: {}", e.what());
      failure.emplace(text, text);
    }
    if (failure) return fail(failure->first, failure->second);
  }

  // A sidecar of an earlier run that outlived it would hold the port.
  kill_recorded_group(id);
  if (!loopback_port_free(port)) {
    const auto message =
        fmt::format("Failed to spawn addon sidecar: Port {} is already in use", port);
    return fail(message, message);
  }
  const auto token_bytes = random_bytes(kTokenBytes);
  if (!token_bytes) {
    const std::string message = "Failed to spawn addon sidecar: no random source for the token";
    return fail(message, message);
  }
  auto child = std::make_shared<SidecarChild>();
  child->token = base64url_encode(*token_bytes);
  SidecarLaunch launch{python,
                       dir,
                       addon_venv_dir(options_.data_dir, id),
                       port,
                       std::string(id),
                       sidecar_environment(id)};
  launch.environment.emplace_back("VARNICA_DATA_DIR", options_.data_dir.string());
  launch.environment.emplace_back(kTokenVariable, child->token);
  auto spawned = spawn_sidecar_process(launch);
  if (!spawned) {
    const auto message = "Failed to spawn addon sidecar: " + spawned.error().message;
    return fail(message, message);
  }
  child->process = std::move(*spawned);
  const int pid = child->process.pid();
  forward_sidecar_output(std::string(id), "stdout", child->process.take_stdout(), child->token);
  forward_sidecar_output(std::string(id), "stderr", child->process.take_stderr(), child->token);
  log_info(kSidecarTarget, fmt::format("[Addon] Sidecar spawned with PID Some({})", pid));
  if (const auto start = platform::process_start_time(pid)) {
    if (auto r = write_file_atomically(sidecar_pid_path(options_.data_dir, id),
                                       fmt::format("{} {}\n", pid, *start));
        !r) {
      log_warn(kManagerTarget,
               fmt::format("[AddonManager] Failed to record the sidecar of '{}': {}", id,
                           r.error().message));
    }
  }

  bool recorded = false;
  states_.write(id, [&](AddonRuntimeState& s) {
    if (s.status.is(State::Starting)) {
      s.process = child;
      recorded = true;
    }
  });
  const auto cancelled = fmt::format("Addon '{}' start was cancelled", id);
  if (!recorded) {
    terminate(child, id);
    return cancelled;
  }

  const bool healthy = wait_for_sidecar_health(port, options_.health, [&] {
    std::lock_guard lock(child->mutex);
    return !child->process.has_exited();
  });
  bool ours = false;
  states_.write(id, [&](AddonRuntimeState& s) {
    ours = s.status.is(State::Starting) && s.process == child;
    if (!ours) return;
    if (healthy) {
      s.status = AddonStatus::of(State::Running);
    } else {
      s.process.reset();
      s.status = AddonStatus::failed(fmt::format(
          "Addon '{}' failed to become healthy within {}s", id,
          std::chrono::duration_cast<std::chrono::seconds>(options_.health.budget).count()));
    }
  });
  if (healthy && ours) {
    write_addon_state(options_.data_dir, id, true);
    log_info(kManagerTarget,
             fmt::format("[AddonManager] Addon '{}' is running on port {}", id, port));
    return {};
  }
  terminate(child, id);
  if (!ours) {
    states_.write(id, [&](AddonRuntimeState& s) {
      if (s.process == child) s.process.reset();
    });
    return cancelled;
  }
  return status_of(id).value_or(AddonStatus{}).error;
}

OpResult AddonManager::stop_addon(std::string_view id, bool repair_stop) {
  std::shared_lock lifecycle(lifecycle_lock_);
  if (auto found = python_sidecar(id, "Addon '{}' is stopped with its owned playback session");
      !found) {
    return found.error();
  }
  std::optional<std::string> refusal;
  bool was_repairing = false;
  std::shared_ptr<SidecarChild> child;
  const bool known = states_.write(id, [&](AddonRuntimeState& s) {
    if (s.status.is(State::Repairing)) {
      if (!repair_stop) {
        refusal = fmt::format("Addon '{}' is being repaired", id);
        return;
      }
      was_repairing = true;
    } else if (s.status.is(State::Stopping)) {
      refusal = fmt::format("Addon '{}' is already stopping", id);
      return;
    } else {
      s.status = AddonStatus::of(State::Stopping);
    }
    child = std::move(s.process);
    s.process.reset();
  });
  if (!known) return fmt::format("No state for addon '{}'", id);
  if (refusal) return *refusal;

  if (child) {
    int pid = -1;
    {
      std::lock_guard lock(child->mutex);
      pid = child->process.pid();
    }
    if (pid > 0) {
      log_info(kManagerTarget, fmt::format("[AddonManager] Stopping addon '{}' (PID {})", id, pid));
    }
    terminate(child, id);
  }
  const auto stopped_line = fmt::format("[AddonManager] Addon '{}' stopped", id);
  if (was_repairing) {
    const auto now = status_of(id);
    if (!now || !now->is(State::Repairing)) {
      return fmt::format("Addon '{}' repair stop was cancelled", id);
    }
    log_info(kManagerTarget, stopped_line);
    return {};
  }
  std::error_code ec;
  const auto venv = fs::symlink_status(addon_venv_dir(options_.data_dir, id), ec);
  const bool has_venv = !ec && venv.type() != fs::file_type::not_found;
  bool settled = false;
  states_.write(id, [&](AddonRuntimeState& s) {
    if (!s.status.is(State::Stopping)) return;
    s.status = AddonStatus::of(has_venv ? State::Installed : State::NotInstalled);
    settled = true;
  });
  if (!settled) return fmt::format("Addon '{}' stop was cancelled", id);
  write_addon_state(options_.data_dir, id, false);
  log_info(kManagerTarget, stopped_line);
  return {};
}

int AddonManager::resume_enabled_sidecars() {
  log_info(kManagerTarget, "[AddonManager] Checking for previously-enabled addons to resume...");
  int started = 0;
  for (const auto& entry : addon_catalog()) {
    if (entry.installation != AddonInstallation::PythonVenv) continue;
    if (read_addon_enabled(options_.data_dir, entry.id) != true) continue;
    if (!is_addon_installed(options_.data_dir, entry)) continue;
    log_info(kManagerTarget,
             fmt::format("[AddonManager] Resuming previously-enabled addon '{}'", entry.id));
    if (auto r = start_sidecar(entry.id); !r) {
      log_warn(kManagerTarget,
               fmt::format("[AddonManager] Failed to resume addon '{}': {}", entry.id, r.error()));
    } else {
      ++started;
      log_info(kManagerTarget,
               fmt::format("[AddonManager] Successfully resumed addon '{}'", entry.id));
    }
  }
  if (is_addon_installed(options_.data_dir, *find_catalog_entry(kLada))) {
    const auto verified = probe_lada_addon(lada::kProbeTimeout);
    log_info(kManagerTarget,
             fmt::format("[AddonManager] LADA startup verification finished with {}",
                         lada::fmt_lada_readiness_status(verified.status)));
  }
  log_info(kManagerTarget,
           fmt::format("[AddonManager] Addon resume complete ({} addon(s) started)", started));
  return started;
}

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
  if (!manager_) return;
  std::lock_guard lock(manager_->disk_changes_mutex_);
  manager_->disk_changes_.erase(id_);
}

lada::LadaReleaseIdentityPins AddonManager::lada_identity_pins() const {
  return {std::string(lada::kLadaVersion), lada::kLadaProtocolVersion,
          options_.lada_trust.upstream_revision, options_.lada_trust.model_revision};
}

std::optional<lada::LadaReadiness> AddonManager::lada_readiness() const {
  std::optional<lada::LadaReadiness> out;
  states_.read(kLada, [&](const AddonRuntimeState& s) { out = s.readiness; });
  return out;
}

void AddonManager::set_lada_readiness(lada::LadaReadiness readiness) {
  states_.write(kLada, [&](AddonRuntimeState& s) { s.readiness = std::move(readiness); });
}

lada::LadaReadiness AddonManager::probe_lada_addon(std::chrono::milliseconds limit) {
  using lada::LadaReadiness;
  using lada::LadaReadinessStatus;
  const auto preference = lada::configured_lada_backend(options_.data_dir);
  std::unique_lock permit(lada_operation_permit_, std::try_to_lock);
  if (!permit.owns_lock()) {
    return LadaReadiness::of(LadaReadinessStatus::Probing,
                             "Another LADA operation is already in progress", preference);
  }
  const fs::path folder = addon_dir(options_.data_dir, kLada);
  auto deployment = lada::read_lada_deployment(folder);
  if (!deployment) {
    auto missing = lada_not_installed(options_.data_dir);
    set_lada_readiness(missing);
    return missing;
  }
  set_lada_readiness(LadaReadiness::of(LadaReadinessStatus::Probing,
                                       "Verifying the selected accelerator with the LADA models",
                                       preference));
  auto verdict =
      lada::run_lada_runtime_probe({limit, folder, std::move(*deployment), preference,
                                    lada_identity_pins(), options_.observe_accelerators});
  set_lada_readiness(verdict);
  return verdict;
}

namespace {

// The readiness an installation stage shows while it runs.
lada::LadaReadinessStatus lada_stage_status(std::string_view stage) {
  using S = lada::LadaReadinessStatus;
  if (stage == "resolving" || stage == "downloading") return S::Downloading;
  if (stage == "probing") return S::Probing;
  return S::Installing;
}

std::string lada_stage_reason(std::string_view stage) {
  if (stage == "resolving") return "Loading trusted LADA release metadata";
  if (stage == "downloading") return "Downloading and verifying LADA packages";
  if (stage == "installing") return "Extracting the verified LADA packages";
  if (stage == "validating") return "Validating the installed LADA models";
  if (stage == "probing") return "Running the bounded accelerator and model probe";
  return "Activating the verified LADA deployment";
}

}  // namespace

Result<lada::LadaReadiness, std::string> AddonManager::install_lada_addon(
    bool accepted_license, std::chrono::milliseconds probe_timeout) {
  using Outcome = Result<lada::LadaReadiness, std::string>;
  const std::string shutting = "Application shutdown is in progress";
  if (shutting_down_) return shutting;
  std::unique_lock permit(lada_operation_permit_, std::try_to_lock);
  if (!permit.owns_lock()) return std::string("Another LADA operation is already in progress");
  lada_cancel_requested_ = false;
  if (shutting_down_) return shutting;
  const auto preference = lada::configured_lada_backend(options_.data_dir);
  struct Snapshot {
    AddonStatus status;
    std::optional<lada::LadaReadiness> readiness;
  };
  std::optional<Snapshot> snapshot;
  states_.read(kLada, [&](const AddonRuntimeState& s) {
    snapshot = Snapshot{s.status, s.readiness};
  });
  const bool installed = is_addon_installed(options_.data_dir, *find_catalog_entry(kLada));

  Outcome outcome = std::string("LADA installation did not finish");
  // The settlement runs on every way out, so no failure leaves "repairing" or a progress
  // that cancel would accept.
  const auto settle = [&] {
    states_.write(kLada, [&](AddonRuntimeState& s) {
      s.installation_progress.reset();
      if (outcome) {
        s.status = AddonStatus::of(State::Installed);
        s.readiness = *outcome;
      } else if (snapshot && installed) {
        s.status = snapshot->status;
        s.readiness = snapshot->readiness;
      } else if (snapshot) {
        s.status = AddonStatus::failed(outcome.error());
        s.readiness = lada::LadaReadiness::of(lada::LadaReadinessStatus::RuntimeFailure,
                                              outcome.error(), preference);
      }
    });
  };
  try {
    lada::LadaInstallation run;
    run.accepted_license = accepted_license;
    run.probe_timeout = probe_timeout;
    run.addons_dir = options_.data_dir / "addons";
    run.preference = preference;
    run.trust = &options_.lada_trust;
    if (const char* local = std::getenv(lada::kManifestVariable.data())) run.local_manifest = local;
    run.observe = options_.observe_accelerators;
    run.cancel = &lada_cancel_requested_;
    run.report = [&](const lada::InstallationProgress& progress) {
      states_.write(kLada, [&](AddonRuntimeState& s) {
        s.status = AddonStatus::of(State::Repairing);
        s.readiness = lada::LadaReadiness::of(lada_stage_status(progress.stage),
                                              lada_stage_reason(progress.stage), preference);
        s.installation_progress = lada::installation_progress_json(progress);
      });
    };
    auto installed_release = lada::install_lada_release(run);
    if (installed_release) {
      outcome = std::move(installed_release->verdict);
    } else {
      outcome = std::move(installed_release.error());
    }
  } catch (const std::exception& e) {
    outcome = std::string("LADA installation task failed: ") + e.what();
  }
  settle();
  return outcome;
}

bool AddonManager::cancel_lada_install() {
  bool running = false;
  states_.read(kLada,
               [&](const AddonRuntimeState& s) { running = s.installation_progress.has_value(); });
  if (running) lada_cancel_requested_ = true;
  return running;
}

std::unique_lock<std::mutex> AddonManager::wait_for_lada_permit() {
  return std::unique_lock(lada_operation_permit_);
}

void AddonManager::shutdown() {
  if (shutting_down_.exchange(true)) return;
  // A LADA operation under way ends (cancelled) before the sidecars go.
  lada_cancel_requested_ = true;
  { std::lock_guard permit(lada_operation_permit_); }
  std::unique_lock lifecycle(lifecycle_lock_);
  log_info(kManagerTarget, "[AddonManager] Stopping all running addons...");
  for (const auto& entry : addon_catalog()) {
    std::shared_ptr<SidecarChild> child;
    states_.write(entry.id, [&](AddonRuntimeState& s) {
      child = std::move(s.process);
      s.process.reset();
      if (!s.status.is(State::NotInstalled)) s.status = AddonStatus::of(State::Stopped);
    });
    terminate(child, entry.id, true);
  }
  log_info(kManagerTarget, "[AddonManager] All addons stopped");
}

services::task_queue::AddonLookup AddonManager::lookup() const {
  namespace tq = services::task_queue;
  tq::AddonLookup lookup;
  lookup.status = [this](std::string_view id) {
    const auto status = status_of(id).value_or(AddonStatus{});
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

}  // namespace varnica::addons
