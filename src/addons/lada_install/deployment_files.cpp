/*
 * Checks the model files of a deployment folder and writes the three JSON files that describe it.
 * The model check reads each file back from disk and compares size and SHA-256 with the manifest.
 * The record is built first, for the folder where the deployment will live, and the writer then
 * stores it together with the probe configuration and the manifest. The writer keeps two folders
 * apart: `target` receives the files, while the paths inside them follow the record.
 */
#include "addons/lada_install/deployment_files.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/errno_text.hpp"

#include <fmt/format.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace varnica::addons::lada {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kModelReadBuffer = 1 << 20;

// Replaces the file's content in place and syncs it before reporting success; `label` only names
// the file in error texts.
Result<void, std::string> write_deployment_file(const fs::path& file, std::string_view text,
                                                std::string_view label) {
  // Reads errno when called, so it has to run before ::close, which may overwrite errno.
  const auto failed = [&](std::string_view step) {
    return fmt::format("Failed to {} {}: {}", step, label, errno_text(errno));
  };
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("create");
  // ::write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call
  // is simply repeated.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto message = failed("write");
      ::close(fd);
      return message;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto message = failed("sync");
    ::close(fd);
    return message;
  }
  ::close(fd);
  return {};
}

}  // namespace

// Stops at the first model that cannot be read or does not match; an empty list succeeds.
Result<void, std::string> verify_lada_models(const fs::path& folder,
                                             const std::vector<LadaModel>& models) {
  // One buffer serves all models, so memory use does not grow with the size of a model.
  std::vector<char> buffer(kModelReadBuffer);
  for (const auto& model : models) {
    const fs::path file = folder / "models" / model.name;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fmt::format("Failed to open {}: {}", file.string(), errno_text(errno));
    Sha256 digest;
    std::uint64_t size = 0;
    while (true) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto message = fmt::format("Failed to verify {}: {}", file.string(), errno_text(errno));
        ::close(fd);
        return message;
      }
      if (n == 0) break;
      digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      size += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // Both are measured from the bytes read, not from file metadata.
    if (hex_encode(digest.finish()) != model.sha256 || size != model.size) {
      return "Installed LADA model failed verification: " + model.name;
    }
  }
  return {};
}

// `package` must be a key of the manifest's packages, as must the common package and the model
// bundle: the lookup with at() throws for a missing key instead of returning an error.
LadaDeployment build_lada_deployment(const fs::path& folder, const LadaReleaseManifest& manifest,
                                     LadaBackend backend, const std::string& package) {
  LadaDeployment d;
  d.protocol_version = manifest.protocol_version;
  d.addon_version = manifest.version;
  d.upstream_revision = manifest.upstream.revision;
  d.model_revision = manifest.model_repository.revision;
  d.selected_backend = backend;
  d.selected_package = package;
  d.backend_compatibility = manifest.backend_compatibility;
  d.executable = folder / kRuntimeExecutable;
  // Records the digests of just the three packages this deployment consists of, not those for
  // other backends.
  for (const auto& key : {std::string(kCommonPackage), package, std::string(kModelBundle)}) {
    d.artifact_sha256[key] = manifest.packages.at(key).sha256;
  }
  d.probe_config = folder / "probe.json";
  return d;
}

Result<void, std::string> write_lada_deployment_files(const fs::path& target,
                                                      const LadaReleaseManifest& manifest,
                                                      const LadaDeployment& deployment,
                                                      LadaBackendPreference preference) {
  // The folder the paths must name, which may differ from `target`. With `target`
  // ".lada-staging-1" and a record for "lada", a model "m" is listed as "lada/models/m", which
  // becomes valid once staging is renamed.
  const fs::path home = deployment.probe_config.parent_path();
  if (home.empty()) return std::string("LADA probe configuration has no deployment directory");
  // The manifest's revisions are the pinned ones: its validation accepted nothing else.
  Json config = {{"protocol_version", 1},
                 {"upstream_revision", manifest.upstream.revision},
                 {"expected_upstream_revision", manifest.upstream.revision},
                 {"model_revision", manifest.model_repository.revision},
                 {"requested_backend", std::string(preference_text(preference))},
                 {"fp16", true},
                 {"model_probe_size", 256},
                 {"model_probe_frames", 2},
                 {"max_probe_seconds", 90.0},
                 {"models", Json::array()}};
  for (const auto& model : manifest.models) {
    config["models"].push_back({{"name", model.name},
                                {"role", model.role},
                                {"variant", model.variant},
                                {"default", model.default_model},
                                {"size", model.size},
                                {"sha256", model.sha256},
                                {"path", (home / "models" / model.name).string()}});
  }
  const auto probe = pretty_json(config);
  if (!probe) return "Failed to serialize LADA probe configuration: " + probe.error();
  VARNICA_TRY_VOID(
      write_deployment_file(target / "probe.json", *probe, "LADA probe configuration"));
  const auto release = VARNICA_TRY(serialize_lada_release_manifest(manifest));
  VARNICA_TRY_VOID(
      write_deployment_file(target / "release-manifest.json", release, "LADA release manifest"));
  // Written last, so a failure in an earlier step returns before this call touches
  // "deployment.json".
  const auto record = VARNICA_TRY(serialize_lada_deployment(deployment));
  return write_deployment_file(target / "deployment.json", record, "LADA deployment");
}

}  // namespace varnica::addons::lada
