/*
 * Builds a new LADA deployment in a randomly named staging folder and puts it in the active place
 * only after download, extraction, model check and probe have succeeded. install_lada_release
 * first settles what needs no folder (licence, platform, manifest, accelerator, sizes), then
 * creates staging and passes control to run_lada_installation. Failures travel up as Result errors
 * through the VARNICA_TRY macros, and exceptions from the run are turned into the same form, so
 * one clean-up serves both. Cancellation is polled between the steps, and the flag is also handed
 * to the fetches, the extraction and the probe.
 */
#include "addons/lada_install/pipeline.hpp"

#include "addons/lada_install/activation.hpp"
#include "addons/lada_install/deployment_files.hpp"
#include "addons/lada_install/extraction.hpp"
#include "core/crypto.hpp"
#include "core/errno_text.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;

// Staging, backup and active are siblings in the add-ons folder, so one can take another's place
// by a rename. Downloads lies inside staging, so removing staging removes the archives too.
struct InstallPaths {
  fs::path staging;
  fs::path backup;
  fs::path downloads;
  fs::path active;
};

// Stands for both byte counts in the first progress report, made before the manifest has told any
// size.
constexpr std::uint64_t kPipelineNoBytes = 0;

// Turns the raised flag into an ordinary error, so the VARNICA_TRY_VOID around a call leaves the
// run by the same path as a failure.
Result<void, std::string> pipeline_cancel_check(const std::atomic<bool>& cancel) {
  if (cancel) return std::string(kInstallCancelled);
  return {};
}

// A power cut after the swap must not leave deployment.json over unwritten files.
Result<void, std::string> sync_staging(const fs::path& staging) {
  // syncfs flushes the whole filesystem that holds the descriptor, so one read-only descriptor of
  // the folder covers every file written below it.
  const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "Failed to sync LADA staging directory: " + errno_text(errno);
  const int synced = ::syncfs(fd);
  // close may overwrite errno, so the value is saved first.
  const int err = errno;
  ::close(fd);
  if (synced != 0) return "Failed to sync LADA staging directory: " + errno_text(err);
  return {};
}

// Expects the downloads folder to exist and each key to be in the manifest: at() throws otherwise,
// which the caller's try block turns into an error.
Result<LadaInstalled, std::string> run_lada_installation(
    const LadaInstallation& in, const InstallPaths& paths, const TrustedLadaManifest& trusted,
    const std::vector<std::string>& keys, const AcceleratorSelection& selection,
    std::uint64_t total, const services::HttpClient& client) {
  const auto& cancel = *in.cancel;
  const auto& manifest = trusted.manifest;
  // Used only after the downloads, so the byte counts stay at total of total while the stage name
  // moves on.
  const auto report_stage = [&](std::string_view stage) {
    in.report({std::string(stage), total, total, std::nullopt});
  };
  std::vector<LadaPackageExtraction> packages;
  std::uint64_t completed = 0;
  for (const auto& key : keys) {
    const LadaArtifact& artifact = manifest.packages.at(key);
    const fs::path archive = paths.downloads / (key + ".tar.zst");
    // The running count goes into each fetch and comes back updated, so the progress spans all
    // packages instead of restarting with each.
    completed = VARNICA_TRY(fetch_lada_package(
        {&trusted.origin, &artifact, key, archive, &client, completed, total}, cancel, in.report));
    // The order of keys is kept for the extraction: common package, accelerator package, model
    // bundle. A package without an installed size in the manifest is passed on with 0.
    packages.push_back(
        {key, archive, artifact.installed_size.value_or(0), lada_package_layer(key)});
  }
  VARNICA_TRY_VOID(pipeline_cancel_check(cancel));
  report_stage("installing");
  VARNICA_TRY_VOID(extract_lada_packages(packages, paths.staging, cancel));
  std::error_code ec;
  // The archives lie inside staging and would otherwise move into the active folder with it, so
  // failing to delete them fails the run.
  fs::remove_all(paths.downloads, ec);
  if (ec) return "Failed to remove verified LADA archives: " + ec.message();
  VARNICA_TRY_VOID(pipeline_cancel_check(cancel));

  report_stage("validating");
  VARNICA_TRY_VOID(verify_lada_models(paths.staging, manifest.models));
  // This description names paths below staging, because the probe runs the files where they lie
  // now.
  const auto staged =
      build_lada_deployment(paths.staging, manifest, selection.accelerator, selection.package);
  VARNICA_TRY_VOID(write_lada_deployment_files(paths.staging, manifest, staged, in.preference));

  report_stage("probing");
  const LadaReleaseIdentityPins pins{manifest.version, manifest.protocol_version,
                                     in.trust->upstream_revision, in.trust->model_revision};
  auto verdict = run_lada_runtime_probe(
      {in.probe_timeout, paths.staging, staged, in.preference, pins, in.observe, &cancel});
  // Checked before the verdict, so a probe cut short by a cancellation is reported as cancelled
  // and not as an accelerator failure.
  VARNICA_TRY_VOID(pipeline_cancel_check(cancel));
  if (verdict.status != LadaReadinessStatus::Ready) {
    return verdict.reason.value_or("The LADA accelerator and model probe failed");
  }
  VARNICA_TRY_VOID(pipeline_cancel_check(cancel));

  report_stage("activating");
  // Built a second time for the final place. The files are still written into staging but now name
  // paths below the active folder, as the staging paths end with the swap.
  auto active =
      build_lada_deployment(paths.active, manifest, selection.accelerator, selection.package);
  VARNICA_TRY_VOID(write_lada_deployment_files(paths.staging, manifest, active, in.preference));
  VARNICA_TRY_VOID(sync_staging(paths.staging));
  // The last point where this function honours a cancellation; nothing that can fail follows the
  // swap, so an activated deployment is not reported as failed.
  VARNICA_TRY_VOID(pipeline_cancel_check(cancel));
  VARNICA_TRY_VOID(activate_lada_deployment(paths.staging, paths.active, paths.backup));
  return LadaInstalled{std::move(active), std::move(verdict)};
}

// After a failed run: no staging folder, and the previous deployment back in place.
void clean_up_failed_installation(const InstallPaths& paths) {
  // Errors here are dropped, since the caller already holds the failure that ended the run.
  std::error_code ec;
  fs::remove_all(paths.staging, ec);
  // symlink_status does not follow links, so a dangling link still counts as present. Without a
  // backup there is nothing to move back.
  if (!fs::exists(fs::symlink_status(paths.backup, ec))) return;
  if (!fs::exists(fs::symlink_status(paths.active, ec))) fs::rename(paths.backup, paths.active, ec);
  // A backup that could not move back is the only copy; the start-up recovery restores it.
  if (fs::exists(fs::symlink_status(paths.active, ec))) fs::remove_all(paths.backup, ec);
}

}  // namespace

Result<LadaInstalled, std::string> install_lada_release(const LadaInstallation& in) {
  if (!in.accepted_license) return std::string(kLicenseRefusal);
#if !(defined(__linux__) && defined(__x86_64__))
  return std::string("LADA video restoration currently requires Linux x86_64");
#else
  in.report({"resolving", kPipelineNoBytes, kPipelineNoBytes, std::nullopt});
  services::HttpClient::Options options;
  options.receive_buffer = 1 << 20;
  options.ca_file = in.trust->ca_file;
  const services::HttpClient client(options);
  const auto trusted =
      VARNICA_TRY(load_trusted_lada_manifest(client, *in.trust, in.local_manifest, *in.cancel));
  const auto& manifest = trusted.manifest;
  // The host is observed at this moment; the probe gets the observer itself and not this result.
  const auto chosen =
      select_lada_accelerator(in.observe(), in.preference, manifest.backend_compatibility);
  if (const auto* refused = std::get_if<SelectionFailure>(&chosen)) return refused->reason;
  const auto& selection = std::get<AcceleratorSelection>(chosen);
  const std::vector<std::string> keys = {std::string(kCommonPackage), selection.package,
                                         std::string(kModelBundle)};
  const auto total = VARNICA_TRY(sum_lada_download_size(manifest, keys));
  // The limit itself is allowed: 21474836480 bytes (20 GiB) pass, one byte more is refused. Both
  // size checks come before any folder is created, so a refusal leaves nothing to clean up.
  if (total > LADA_MAX_DOWNLOAD_BYTES) {
    return std::string("The selected LADA packages exceed the maximum download size");
  }
  const auto installed = VARNICA_TRY(sum_lada_installed_size(manifest, keys));
  if (installed > LADA_MAX_INSTALLED_BYTES) {
    return std::string("The selected LADA packages exceed the maximum installed size");
  }
  // One id names both folders, so the staging and backup of a run belong together and do not
  // collide with those of an earlier one.
  const auto id = random_uuid_v4();
  if (!id) return std::string("Failed to create LADA staging directory: no random source");
  InstallPaths paths;
  paths.staging = in.addons_dir / (std::string(kStagingPrefix) + *id);
  paths.backup = in.addons_dir / (std::string(kBackupPrefix) + *id);
  paths.downloads = paths.staging / ".downloads";
  paths.active = in.addons_dir / "lada";
  std::error_code ec;
  fs::create_directories(paths.downloads, ec);
  if (ec) return "Failed to create LADA staging directory: " + ec.message();
  // Starts as an error, so the clean-up below runs unless the run has replaced it with a success.
  Result<LadaInstalled, std::string> outcome = std::string("LADA installation did not finish");
  try {
    outcome = run_lada_installation(in, paths, trusted, keys, selection, total, client);
  } catch (const std::exception& e) {
    outcome = std::string("LADA installation task failed: ") + e.what();
  }
  if (!outcome) clean_up_failed_installation(paths);
  return outcome;
#endif
}

}  // namespace varnica::addons::lada
