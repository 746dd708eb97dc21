/*
 * Reports the state of the SVP components as one JSON object, from the running sidecar if it can
 * give one, else by running the check script here. sidecar_health makes the first attempt, and an
 * empty result from it means falling back, not failing. Only the local run can produce an error
 * for the caller.
 */
#include "addons/svp_components.hpp"

#include "addons/files.hpp"
#include "addons/install.hpp"
#include "addons/manager.hpp"
#include "core/log.hpp"
#include "services/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace varnica::addons {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kSvp = "svp";
constexpr std::string_view kChecksScript = "components.py";
// The checks run vspipe, FFmpeg and nvidia-smi, each for at most 5 s.
constexpr std::chrono::milliseconds kChecksLimit = 30s;
constexpr std::size_t kChecksOutputLimit = 64 * 1024;

// Empty when the sidecar is not running, does not answer with a 2xx status, or answers something
// other than a JSON object.
std::optional<json> sidecar_health(const AddonManager& manager) {
  const auto base = manager.sidecar_base_url(kSvp);
  if (!base) return std::nullopt;
  services::OutgoingRequest probe;
  probe.url = *base + "/health";
  probe.timeout = kChecksLimit;
  const auto answer = services::HttpClient().send(probe);
  if (!answer || answer->head.status < 200 || answer->head.status > 299) {
    log_warn(kManagerTarget, "[AddonManager] The SVP sidecar did not answer its health; "
                             "checking the components here");
    return std::nullopt;
  }
  // With exceptions off, malformed text gives a discarded value, which is no object and so is
  // caught by the next test.
  auto health = json::parse(answer->body, nullptr, false);
  if (!health.is_object()) return std::nullopt;
  return health;
}

}  // namespace

AppResult<json> svp_component_status(const AddonManager& manager) {
  if (auto health = sidecar_health(manager)) return std::move(*health);
  const auto sources = manager.sources_of(kSvp);
  const auto script = std::find_if(sources.begin(), sources.end(),
                                   [](const SourceFile& f) { return f.first == kChecksScript; });
  if (script == sources.end()) return AppError::internal("The SVP component checks are missing");
  std::error_code ec;
  const fs::path venv_python = venv_python_path(manager.data_dir(), kSvp);
  // The add-on's own environment comes first; before it exists, a Python from PATH does the
  // checks.
  const auto python =
      fs::exists(venv_python, ec) ? std::optional(venv_python.string()) : find_python3();
  if (!python) return AppError::internal("Could not find Python 3 on PATH");
  ManagedCommandSpec spec;
  spec.program = *python;
  // The script's text is passed on the command line, so the checks work before any add-on file is
  // on disk.
  spec.args = {"-c", script->second};
  // Where the sidecar runs, when the add-on has its folder.
  if (const fs::path dir = addon_dir(manager.data_dir(), kSvp); fs::is_directory(dir, ec)) {
    spec.working_dir = dir;
  }
  spec.timeout = kChecksLimit;
  spec.max_output_bytes = kChecksOutputLimit;
  const auto run = run_managed_command(spec);
  if (!run) return AppError::internal(fmt::format("SVP component checks failed: {}", run.error()));
  // A failure inside the script lands here with its error output; failing to start or running past
  // 30 s was caught above.
  if (run->status != 0) {
    return AppError::internal(fmt::format("SVP component checks failed with status {}: {}",
                                          run->status, run->stderr_text));
  }
  // Output cut off at the 64 KiB limit no longer parses as an object and is reported as no status.
  auto status = json::parse(run->stdout_text, nullptr, false);
  if (!status.is_object()) return AppError::internal("SVP component checks answered no status");
  return status;
}

}  // namespace varnica::addons
