// The add-on manager's LADA operations: the readiness probe and the installation, both
// under the LADA permit.
#include "addons/manager.hpp"

#include "addons/lada/deployment.hpp"
#include "addons/lada_install/pipeline.hpp"

#include <cstdlib>

namespace varnica::addons {
namespace {

namespace fs = std::filesystem;
using State = AddonStatus::State;

}  // namespace

// Version and protocol are the program's constants, while the revisions come from the options, so
// a test's own trust value changes what a probe must confirm.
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

// Holds the permit from reading the deployment to storing the verdict, so no installation can
// replace the files under the probe or have its readiness overwritten by an older result.
lada::LadaReadiness AddonManager::probe_lada_addon(std::chrono::milliseconds limit) {
  using lada::LadaReadiness;
  using lada::LadaReadinessStatus;
  // Read before the permit is tried, because the busy answer names the preference too.
  const auto preference = lada::configured_lada_backend(options_.data_dir);
  // Tried and not waited for: an installation holds the permit through its downloads, and a caller
  // would be stuck that long.
  std::unique_lock permit(lada_operation_permit_, std::try_to_lock);
  if (!permit.owns_lock()) {
    return LadaReadiness::of(LadaReadinessStatus::Probing,
                             "Another LADA operation is already in progress", preference);
  }
  const fs::path folder = addon_dir(options_.data_dir, kLada);
  auto deployment = lada::read_lada_deployment(folder);
  if (!deployment) {
    // A folder without a readable deployment is settled as not installed; this outcome is stored
    // as well, so an earlier readiness does not linger.
    auto missing = lada::lada_not_installed(options_.data_dir);
    set_lada_readiness(missing);
    return missing;
  }
  // Stored before the blocking probe, so lada_readiness shows the verification while it runs.
  set_lada_readiness(LadaReadiness::of(LadaReadinessStatus::Probing,
                                       "Verifying the selected accelerator with the LADA models",
                                       preference));
  // The program's stop ends the probe's runtime at once rather than waiting out its deadline.
  auto verdict =
      lada::run_lada_runtime_probe({limit, folder, std::move(*deployment), preference,
                                    lada_identity_pins(), options_.observe_accelerators,
                                    &shutting_down_});
  set_lada_readiness(verdict);
  return verdict;
}

namespace {

// The readiness an installation stage shows while it runs.
lada::LadaReadinessStatus lada_stage_status(std::string_view stage) {
  using S = lada::LadaReadinessStatus;
  // Validating and activating have no case of their own and show as installing, as does an unknown
  // stage.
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
  // Reached by "activating" and by any stage not listed above, so a new stage needs its own line
  // to avoid this text.
  return "Activating the verified LADA deployment";
}

}  // namespace

// Refuses at once when shutting down or when the permit is taken; otherwise it runs the pipeline
// on this thread and mirrors its reports into the LADA entry. The permit is held until return,
// which is what shutdown waits for after raising the cancellation.
Result<lada::LadaReadiness, std::string> AddonManager::install_lada_addon(
    bool accepted_license, std::chrono::milliseconds probe_timeout) {
  using Outcome = Result<lada::LadaReadiness, std::string>;
  const std::string shutting = "Application shutdown is in progress";
  if (shutting_down_) return shutting;
  std::unique_lock permit(lada_operation_permit_, std::try_to_lock);
  if (!permit.owns_lock()) return std::string("Another LADA operation is already in progress");
  // A cancellation may have arrived as the previous run was ending; left raised, it would stop
  // this run at its first check.
  lada_cancel_requested_ = false;
  // Checked again because the line above may have wiped a cancellation raised by shutdown. If
  // shutdown began before the clearing, its flag is seen here; if it begins after this check, its
  // cancellation comes after the clearing and stays raised.
  if (shutting_down_) return shutting;
  const auto preference = lada::configured_lada_backend(options_.data_dir);
  struct Snapshot {
    AddonStatus status;
    std::optional<lada::LadaReadiness> readiness;
  };
  // Taken before the pipeline starts, since the first progress report overwrites both status and
  // readiness.
  std::optional<Snapshot> snapshot;
  states_.read(kLada, [&](const AddonRuntimeState& s) {
    snapshot = Snapshot{s.status, s.readiness};
  });
  // Asked of the disk before the run, so settle can tell a failed repair or update from a failed
  // first installation.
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
    // The run borrows the trust value and the cancel flag by pointer and the report captures
    // locals by reference; this holds because install_lada_release returns before any of them goes
    // away.
    run.trust = &options_.lada_trust;
    if (const char* local = std::getenv(lada::kManifestVariable.data())) run.local_manifest = local;
    run.observe = options_.observe_accelerators;
    run.cancel = &lada_cancel_requested_;
    // Status, readiness and progress change in one write access, so a reader never sees a stage
    // with another stage's text. The first report follows the licence check, so a refused licence
    // never shows as repairing.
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
      // Only the verdict is kept; the deployment description is dropped here, having been written
      // to the files already.
      outcome = std::move(installed_release->verdict);
    } else {
      outcome = std::move(installed_release.error());
    }
  } catch (const std::exception& e) {
    outcome = std::string("LADA installation task failed: ") + e.what();
  }
  // Runs while the permit is still held, so the next operation cannot take its snapshot from an
  // unsettled entry.
  settle();
  return outcome;
}

// Progress is the sign of a running installation: it appears with the first report and goes when
// the run settles. The run may end between the read and the raising of the flag; the flag then
// stays up without effect until the next installation clears it.
bool AddonManager::cancel_lada_install() {
  bool running = false;
  states_.read(kLada,
               [&](const AddonRuntimeState& s) { running = s.installation_progress.has_value(); });
  if (running) lada_cancel_requested_ = true;
  return running;
}

// Blocks until the permit is free. While the caller keeps the returned lock, probes answer
// "probing" and installations are refused; it must be released before the manager is destroyed, as
// shutdown waits for the same mutex.
std::unique_lock<std::mutex> AddonManager::wait_for_lada_permit() {
  return std::unique_lock(lada_operation_permit_);
}

}  // namespace varnica::addons
