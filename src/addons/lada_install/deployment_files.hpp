// The files that make a staging folder a LADA deployment: the model check against the
// manifest, the deployment record for a given folder, and "probe.json",
// "release-manifest.json" and "deployment.json". Block on the disk; the caller holds the
// LADA permit, so the staging folder has one writer.
#pragma once
#include "addons/lada_install/manifest.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace varnica::addons::lada {

// Every model of `models` is `folder`/models/<name> with exactly its size and digest.
Result<void, std::string> verify_lada_models(const std::filesystem::path& folder,
                                             const std::vector<LadaModel>& models);

// The record of a deployment at `folder` built from `manifest` for the selected package.
LadaDeployment build_lada_deployment(const std::filesystem::path& folder,
                                     const LadaReleaseManifest& manifest, LadaBackend backend,
                                     const std::string& package);

// Writes "probe.json", "release-manifest.json" and "deployment.json" into `target`, each
// synced; their paths come from `deployment`, which may name another folder.
Result<void, std::string> write_lada_deployment_files(const std::filesystem::path& target,
                                                      const LadaReleaseManifest& manifest,
                                                      const LadaDeployment& deployment,
                                                      LadaBackendPreference preference);

}  // namespace varnica::addons::lada
