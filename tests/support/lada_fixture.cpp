/*
 * Builds matching records, reports and manifests for the add-on, all drawn from the default trust
 * and the add-on's constants so that they agree with one another. lada_test_pins feeds both the
 * deployment record and the runtime's report. install_lada_deployment puts such a record on disk
 * beside a shell script that plays the runtime. On the release side, lada_test_trust fills in the
 * digests first, and lada_test_manifest then copies what that trust pins.
 */
#include "support/lada_fixture.hpp"

#include "addons/lada_install/trust.hpp"

#include <fstream>

namespace varnica::test {

namespace fs = std::filesystem;
namespace lada = addons::lada;

lada::LadaReleaseIdentityPins lada_test_pins() {
  const auto trust = lada::default_lada_trust();
  return {std::string(lada::kLadaVersion), lada::kLadaProtocolVersion, trust.upstream_revision,
          trust.model_revision};
}

lada::LadaDeployment lada_test_deployment(const fs::path& folder, lada::LadaBackend backend) {
  const auto pins = lada_test_pins();
  lada::LadaDeployment d;
  d.addon_version = pins.addon_version;
  d.protocol_version = pins.protocol_version;
  d.upstream_revision = pins.upstream_revision;
  d.model_revision = pins.model_revision;
  d.backend_compatibility = {{"linux_x86_64_cuda", "cu128", 570},
                             {"linux_x86_64_xpu", {"i915", "xe"}, true}};
  d.selected_backend = backend;
  d.selected_package =
      backend == lada::LadaBackend::Cuda ? "linux_x86_64_cuda" : "linux_x86_64_xpu";
  // The middle key follows selected_package, so a CUDA record lists the common package, the CUDA
  // package and the model bundle, but no XPU one. Each digest has 64 characters, the length of a
  // SHA-256 in hex.
  d.artifact_sha256 = {{"linux_x86_64_common", std::string(64, 'a')},
                       {d.selected_package, std::string(64, 'b')},
                       {"model_bundle", std::string(64, 'c')}};
  d.executable = folder / lada::kRuntimeExecutable;
  d.probe_config = folder / "probe.json";
  return d;
}

// `backend` is written twice, as the active backend and inside the evidence, and the two must stay
// equal for the report to be consistent. `requested` may differ from it, as "auto" does.
nlohmann::json lada_ready_report(std::string_view requested, std::string_view backend) {
  const auto pins = lada_test_pins();
  return {{"addon_version", pins.addon_version},
          {"protocol_version", pins.protocol_version},
          {"upstream_revision", pins.upstream_revision},
          {"revision_compatible", true},
          {"model_revision", pins.model_revision},
          {"model_revision_compatible", true},
          {"weights_ready", true},
          {"requested_backend", requested},
          {"active_backend", backend},
          {"ready", true},
          {"reason", nullptr},
          {"issues", nlohmann::json::array()},
          {"backend_evidence", {{"tensor_operation", true}, {"active", backend}}},
          {"model_evidence", {{"model_path_operation", true}}},
          {"model_error", nullptr},
          {"backend_error", nullptr}};
}

void write_lada_runtime(const fs::path& folder, const std::string& script) {
  const fs::path program = folder / lada::kRuntimeExecutable;
  fs::create_directories(program.parent_path());
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is made executable and run.
  std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
  fs::permissions(program, fs::perms(0755));
}

std::string lada_printing_script(const nlohmann::json& report, int code) {
  // The quoted 'REPORT' keeps the shell from expanding dollar signs or backquotes in the JSON.
  // dump() without an indent gives a single line, so no line of the report can end the
  // here-document early.
  return "cat <<'REPORT'\n" + report.dump() + "\nREPORT\nexit " + std::to_string(code);
}

void install_lada_deployment(const fs::path& folder, const std::string& script) {
  fs::create_directories(folder);
  // The record is for the default backend, CUDA, whatever the script later reports.
  std::ofstream(folder / "deployment.json")
      << *lada::serialize_lada_deployment(lada_test_deployment(folder));
  write_lada_runtime(folder, script);
}

lada::LadaTrust lada_test_trust(const std::string& release_base) {
  auto t = lada::default_lada_trust();
  t.release_base = release_base;
  // The digit runs on from the models into the packages, so no two digests are equal: with two
  // models they get 1 and 2, and the common package gets 3. Nine digits less four packages leave
  // room for five models.
  char digit = '1';
  for (auto& [name, model] : t.models) model.sha256 = std::string(64, digit++);
  for (const char* key :
       {"linux_x86_64_common", "linux_x86_64_cuda", "linux_x86_64_xpu", "model_bundle"}) {
    t.package_sha256[key] = std::string(64, digit++);
  }
  return t;
}

lada::LadaReleaseManifest lada_test_manifest(const lada::LadaTrust& t) {
  lada::LadaReleaseManifest m;
  m.schema_version = lada::kLadaSchemaVersion;
  m.addon_id = lada::kLadaAddonId;
  m.version = lada::kLadaVersion;
  m.protocol_version = lada::kLadaProtocolVersion;
  m.license = lada::kLadaLicenseId;
  m.source_url = t.source_url;
  m.upstream.repository = t.upstream_repository;
  m.upstream.revision = t.upstream_revision;
  m.upstream.license = lada::kLadaLicenseId;
  m.model_repository.repository = t.model_repository;
  m.model_repository.revision = t.model_revision;
  m.model_repository.license = lada::kLadaLicenseId;
  for (const auto& [name, pin] : t.models) {
    lada::LadaModel model;
    model.name = name;
    model.role = pin.role;
    model.variant = pin.variant;
    model.default_model = pin.default_model;
    model.size = pin.size;
    model.sha256 = pin.sha256;
    model.source_url = t.model_repository + "/resolve/" + t.model_revision + "/" + name;
    m.models.push_back(model);
  }
  // The folder given here shapes just the record's paths, which are dropped; the compatibility
  // table alone is kept.
  m.backend_compatibility = lada_test_deployment("/d").backend_compatibility;
  for (const auto& [key, digest] : t.package_sha256) {
    lada::LadaArtifact a;
    a.url = t.release_base + "/" + std::string(lada::lada_package_file_name(key));
    a.sha256 = digest;
    // Fixed sizes that describe no real file; LadaTestRelease replaces both once it has built its
    // packages.
    a.size = 1000;
    a.installed_size = 2000;
    m.packages[key] = a;
  }
  m.corresponding_source.url = t.release_base + "/source.tar.zst";
  m.corresponding_source.sha256 = std::string(64, 'f');
  m.corresponding_source.size = 10;
  return m;
}

}  // namespace varnica::test
