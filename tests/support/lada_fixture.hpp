// Stand-ins for the restoration add-on: a deployment record, a fake runtime (a shell
// script at runtime/bin/varnica-lada-sidecar) and the report a sound runtime prints.
#pragma once
#include "addons/lada/accelerator.hpp"
#include "addons/lada_install/manifest.hpp"

#include <filesystem>
#include <string>

namespace varnica::test {

// The identity the test reports confirm (the default trust's revisions).
addons::lada::LadaReleaseIdentityPins lada_test_pins();

// A record for `folder` with the trusted compatibility table and the given accelerator.
addons::lada::LadaDeployment lada_test_deployment(
    const std::filesystem::path& folder,
    addons::lada::LadaBackend backend = addons::lada::LadaBackend::Cuda);

// The report of a runtime that proved `backend` for the `requested` preference.
nlohmann::json lada_ready_report(std::string_view requested = "auto",
                                 std::string_view backend = "cuda");

// Writes `script` (run by /bin/sh) as the runtime of `folder`, mode 0755.
void write_lada_runtime(const std::filesystem::path& folder, const std::string& script);

// A runtime that prints `report` and exits with `code`.
std::string lada_printing_script(const nlohmann::json& report, int code = 0);

// Writes deployment.json and the runtime into `folder`: an installed deployment.
void install_lada_deployment(const std::filesystem::path& folder, const std::string& script);

// The default trust with model digests and package pins filled in, its downloads under
// `release_base`.
addons::lada::LadaTrust lada_test_trust(
    const std::string& release_base = "https://127.0.0.1:9/lada/0.1.0");

// A manifest that the trust `t` accepts.
addons::lada::LadaReleaseManifest lada_test_manifest(const addons::lada::LadaTrust& t);

}  // namespace varnica::test
