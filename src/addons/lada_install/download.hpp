// The network and file sources of a LADA installation: the trusted release manifest and the
// verified copy of each package, both watching the installation's cancellation flag. Calls
// block (at most LADA_CANCEL_POLL_INTERVAL between looks at the flag): run them on the
// blocking pool. The flag may be set from any thread meanwhile.
#pragma once
#include "addons/lada_install/manifest.hpp"
#include "services/http_client.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace varnica::addons::lada {

inline constexpr std::chrono::milliseconds LADA_CANCEL_POLL_INTERVAL{500};
inline constexpr std::string_view kInstallCancelled = "LADA installation was cancelled";

// One report of a running installation, shown as the add-on's installation_progress.
struct InstallationProgress {
  std::string stage;
  std::uint64_t completed_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> package;
};
nlohmann::json installation_progress_json(const InstallationProgress& progress);

using LadaProgressReporter = std::function<void(const InstallationProgress&)>;

// GETs `url` and returns once the head has arrived with a status outside 400..599. Errors:
// "Failed to download {label}: {error}", or "LADA installation was cancelled" when the flag
// is found set (first looked at LADA_CANCEL_POLL_INTERVAL after sending).
Result<std::unique_ptr<services::StreamingResponse>, std::string> send_lada_request(
    const services::HttpClient& client, const std::string& url, std::string_view label,
    const std::atomic<bool>& cancel);

// The manifest from `local` when given (the value of VARNICA_LADA_RELEASE_MANIFEST), else
// downloaded from the trust's pinned URL; accepted only when it describes the trusted
// release.
Result<TrustedLadaManifest, std::string> load_trusted_lada_manifest(
    const services::HttpClient& client, const LadaTrust& trust,
    const std::optional<std::string>& local, const std::atomic<bool>& cancel);

struct LadaPackageFetch {
  const LadaManifestOrigin* origin = nullptr;
  const LadaArtifact* artifact = nullptr;
  std::string key;
  std::filesystem::path archive;
  const services::HttpClient* client = nullptr;  // used with a pinned origin only
  std::uint64_t completed_before = 0;
  std::uint64_t download_total = 0;
};

// Copies one package into `fetch.archive`, hashing as it writes, and proves it is the
// declared file; returns completed_before plus the package's size. A failure may leave the
// archive partly written (the caller removes the staging folder).
Result<std::uint64_t, std::string> fetch_lada_package(const LadaPackageFetch& fetch,
                                                      const std::atomic<bool>& cancel,
                                                      const LadaProgressReporter& report);

}  // namespace varnica::addons::lada
