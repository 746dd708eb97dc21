// The installation proper of the LADA add-on: from the licence check through the trusted
// manifest, the accelerator choice and the verified packages to a probed deployment swapped
// into `<addons>/lada`. Install, repair and update are this one operation. Blocks for the
// whole run (downloads, extraction, probe); the caller holds the LADA permit and runs it on
// the blocking pool. The cancellation flag may be set from any thread meanwhile.
#pragma once
#include "addons/lada/probe.hpp"
#include "addons/lada_install/download.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace varnica::addons::lada {

inline constexpr std::string_view kLicenseRefusal =
    "You must accept AGPL-3.0-only before installing LADA";

struct LadaInstallation {
  bool accepted_license = false;
  std::chrono::milliseconds probe_timeout = kProbeTimeout;
  std::filesystem::path addons_dir;  // `<data>/addons`
  LadaBackendPreference preference = LadaBackendPreference::Auto;
  const LadaTrust* trust = nullptr;
  // Where VARNICA_LADA_RELEASE_MANIFEST says the manifest lies; none: the pinned URL.
  std::optional<std::string> local_manifest;
  AcceleratorObserver observe;
  const std::atomic<bool>* cancel = nullptr;
  LadaProgressReporter report;
};

struct LadaInstalled {
  LadaDeployment deployment;  // as it reads at its final place
  LadaReadiness verdict;      // status "ready"
};

// A failed run leaves the previous deployment (or none) active and no staging folder.
Result<LadaInstalled, std::string> install_lada_release(const LadaInstallation& installation);

}  // namespace varnica::addons::lada
