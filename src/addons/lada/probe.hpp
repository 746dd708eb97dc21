// The runtime probe of a LADA deployment: runs its restoration runtime once in probe mode
// under a deadline with bounded output, judges the report and writes the outcome to the
// deployment's "readiness.json". Blocks until the run ends; the caller holds the add-on
// manager's LADA permit, so one probe runs at a time.
#pragma once
#include "addons/lada/accelerator.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>

namespace varnica::addons::lada {

inline constexpr std::size_t kProbeOutputLimit = 65536;
inline constexpr std::chrono::seconds kProbeTimeout{300};

// Writes `readiness` to "readiness.json" of `folder` (created when missing) through a
// synced temporary sibling and a rename; the error texts name the failed step.
Result<void, std::string> persist_lada_readiness(const std::filesystem::path& folder,
                                                 const LadaReadiness& readiness);

struct LadaProbeRun {
  std::chrono::milliseconds timeout = kProbeTimeout;
  std::filesystem::path folder;  // the deployment being probed; the runtime's working folder
  LadaDeployment deployment;
  LadaBackendPreference preference = LadaBackendPreference::Auto;
  LadaReleaseIdentityPins pins;
  AcceleratorObserver observe;
  // An installation's cancellation: once set, the runtime's process group is ended.
  const std::atomic<bool>* cancel = nullptr;
};

// Never fails: every outcome, its own failures included, is a readiness.
LadaReadiness run_lada_runtime_probe(const LadaProbeRun& run);

}  // namespace varnica::addons::lada
