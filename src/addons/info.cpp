/*
 * Joins three sources into one JSON record: the constant catalog entry, the manager's runtime
 * state and a look at the disk. The disk look is separate from the status, so "installed" and
 * "status" can differ for a moment during a change.
 */
#include "addons/info.hpp"

namespace varnica::addons {

bool requires_start(const AddonCatalogEntry& entry) {
  return entry.runtime == AddonRuntime::Sidecar &&
         entry.installation == AddonInstallation::PythonVenv;
}

nlohmann::json addon_info(const AddonManager& manager, const AddonCatalogEntry& entry) {
  AddonStatus status;
  std::optional<nlohmann::json> progress;
  std::optional<lada::LadaReadiness> readiness;
  // Copies the fields out inside the callback, so the record is built and the disk read after
  // read_state() has returned, from values taken in one visit.
  manager.read_state(entry.id, [&](const AddonRuntimeState& s) {
    status = s.status;
    progress = s.installation_progress;
    readiness = s.readiness;
  });
  nlohmann::json info = {
      {"id", entry.id},
      {"name", entry.name},
      {"description", entry.description},
      {"runtime", runtime_name(entry.runtime)},
      {"installation", installation_name(entry.installation)},
      {"port", entry.port ? nlohmann::json(*entry.port) : nlohmann::json(nullptr)},
      {"requires_start", requires_start(entry)},
      {"status", status_json(status)},
      {"installed", is_addon_installed(manager.data_dir(), entry)},
  };
  if (progress) info["installation_progress"] = *progress;
  if (readiness) info["readiness"] = lada::serialize_lada_readiness(*readiness);
  if (entry.id == kLada) {
    info["license"] = kLadaLicense;
    info["source_url"] = kLadaSourceUrl;
  }
  return info;
}

}  // namespace varnica::addons
