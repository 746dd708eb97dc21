/*
 * Keeps a Python virtual environment on a pinned inference runtime, GPU when the set asks for it
 * and it works, CPU otherwise, and records the outcome as JSON. A start compares the record with
 * revisions computed from the package set, then confirms a current record with a live probe of the
 * interpreter. If either check fails, packages are installed and probed, a failing GPU runtime
 * gives way to the CPU one, and the record is written last. Calls share no state but the record
 * and the environment on disk. Failures travel as texts, and one phrase in them marks a restored
 * CPU runtime.
 */
#include "addons/tagger_deployment.hpp"

#include "addons/catalog.hpp"
#include "addons/install.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

namespace varnica::addons {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Must agree with the versions in kGpuRuntimeSpec, kCpuRuntimeSpec and kCudnnSpec: if only one
// side is changed, a fresh install fails its own probe.
constexpr std::string_view kOrtVersion = "1.23.2";
constexpr std::string_view kCudnnVersion = "9.24.0.43";
// The inline probe reports only the names in its own list, so a distribution checked here has to
// be listed there too.
constexpr std::string_view kCpuDistribution = "onnxruntime";
constexpr std::string_view kGpuDistribution = "onnxruntime-gpu";
constexpr std::string_view kCudnnDistribution = "nvidia-cudnn-cu12";
// install_addon_packages puts this phrase in its error once the CPU set is back, and
// reconcile_tagger_dependencies searches for it: an install error without it ends the reconcile.
constexpr std::string_view kRestoredMarker = "restored the CPU inference runtime";
// A wedged native import must not hold a start forever.
constexpr auto kProbeTimeLimit = 120s;

// Prints the runtime's version, providers, the installed runtime distributions and what its
// library preload did, as one JSON line.
constexpr const char* kInlineProbe = R"(import importlib.metadata as metadata
import json
import onnxruntime as ort
packages = {}
for name in ("onnxruntime", "onnxruntime-gpu", "nvidia-cublas-cu12", "nvidia-cuda-runtime-cu12", "nvidia-cudnn-cu12"):
    try:
        packages[name] = metadata.version(name)
    except metadata.PackageNotFoundError:
        pass
preload = {"attempted": False, "succeeded": None, "error": None}
function = getattr(ort, "preload_dlls", None)
if function is not None:
    preload["attempted"] = True
    try:
        function(directory="")
        preload["succeeded"] = True
    except Exception as exc:
        preload["succeeded"] = False
        preload["error"] = str(exc)
print(json.dumps({"onnxruntime": ort.__version__, "available_providers": list(ort.get_available_providers()), "packages": packages, "preload": preload}))
)";

// json and the record can both be made from a text, so a Result of either with a text
// error names its side explicitly.
template <class T>
Result<T, std::string> success(T value) {
  return {boost::system::in_place_value, std::move(value)};
}
// Converts, as a temporary, to a failed Result of whatever value type the function returns, so one
// return form serves them all; the text is moved out.
struct Failure {
  std::string text;
  template <class T>
  operator Result<T, std::string>() && {
    return {boost::system::in_place_error, std::move(text)};
  }
};

fs::path record_path(const fs::path& addon_dir) {
  return addon_dir / std::string(kDeploymentFile);
}

// An absent key or a value that is not a string counts as a mismatch instead of throwing.
bool text_is(const json& object, std::string_view key, std::string_view expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get<std::string>() == expected;
}

// What the probe gave for a key, for the error texts: its JSON, or "missing".
std::string found_value(const json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? std::string("missing") : it->dump();
}

// Anything but "cuda" maps to the CPU distribution, so a runtime read from a record has to be
// checked against the two known words separately.
std::string_view distribution_of(std::string_view runtime) {
  return runtime == "cuda" ? kGpuDistribution : kCpuDistribution;
}

// Compares the whole spec text: a GPU runtime with another version or other extras is treated as
// an ordinary package.
bool holds_gpu_runtime(const PackageSet& set) {
  return std::find(set.begin(), set.end(), kGpuRuntimeSpec) != set.end();
}

// A probe that ran but whose versions are not the managed ones counts as failed.
Result<json, std::string> accepted_probe(const fs::path& venv_dir, std::string_view runtime) {
  auto probe = probe_onnx_runtime(venv_dir, distribution_of(runtime));
  if (!probe) return Failure{probe.error()};
  // For "cuda" this adds the exact cuDNN version, since probe_onnx_runtime only asks that cuDNN is
  // present.
  if (!probe_matches_runtime(runtime, *probe)) {
    return Failure{fmt::format(
        "Installed {} runtime does not match the exact managed dependency set", runtime)};
  }
  return success(*probe);
}

}  // namespace

// Other entries keep their order, which the revision depends on. For example {GPU spec, cuDNN
// spec, "numpy"} becomes {"onnxruntime==1.23.2", "numpy"}; a set with neither spec comes back
// unchanged, and so does its revision.
PackageSet cpu_dependency_set(const PackageSet& set) {
  PackageSet out;
  for (const auto& entry : set) {
    if (entry == kCudnnSpec) continue;
    out.push_back(entry == kGpuRuntimeSpec ? std::string(kCpuRuntimeSpec) : entry);
  }
  return out;
}

// The entries are not sorted: {"a==1", "b==2"} ends in "a==1|b==2", and the same two swapped give
// another revision and so a reconcile.
std::string dependency_revision(const PackageSet& set) {
  std::string joined;
  for (const auto& entry : set) joined += (joined.empty() ? "" : "|") + entry;
  return fmt::format("{}:{}:{}", kTaggerBaseRevision, kTaggerPlatformWord, joined);
}

Result<AddonDependencyDeployment, std::string> read_dependency_deployment(
    const fs::path& addon_dir) {
  const auto unreadable = [] {
    return Failure{std::string("Auto Tagger dependency deployment is unreadable")};
  };
  std::ifstream in(record_path(addon_dir), std::ios::binary);
  if (!in) return Failure{std::string("Auto Tagger dependency deployment is missing")};
  // Parsing without exceptions gives a discarded value for bad JSON, which is neither object nor
  // array and so ends as unreadable below.
  const json value = json::parse(in, nullptr, false);
  AddonDependencyDeployment record;
  // Both forms fill the same slots in the order desired revision, installed revision, runtime,
  // probe, warning; the array form relies on that order alone.
  json fields[5];
  if (value.is_object()) {
    const char* keys[] = {"desired_revision", "installed_revision", "runtime", "probe"};
    for (int i = 0; i < 4; ++i) {
      const auto it = value.find(keys[i]);
      if (it == value.end()) return Failure{unreadable()};
      fields[i] = *it;
    }
    fields[4] = value.value("warning", json());
  } else if (value.is_array() && value.size() == 5) {
    for (int i = 0; i < 5; ++i) fields[i] = value[i];
  } else {
    return Failure{unreadable()};
  }
  // The probe slot is not checked here; probe_matches_runtime refuses one that is not an object,
  // which makes the record stale.
  if (!fields[0].is_string() || !fields[1].is_string() || !fields[2].is_string() ||
      !(fields[4].is_null() || fields[4].is_string())) {
    return Failure{unreadable()};
  }
  record.desired_revision = fields[0].get<std::string>();
  record.installed_revision = fields[1].get<std::string>();
  record.runtime = fields[2].get<std::string>();
  record.probe = fields[3];
  if (fields[4].is_string()) record.warning = fields[4].get<std::string>();
  return success(std::move(record));
}

Result<void, std::string> write_dependency_deployment(const fs::path& addon_dir,
                                                      const AddonDependencyDeployment& record) {
  nlohmann::ordered_json out;
  out["desired_revision"] = record.desired_revision;
  out["installed_revision"] = record.installed_revision;
  out["runtime"] = record.runtime;
  out["probe"] = record.probe;
  out["warning"] = record.warning ? nlohmann::ordered_json(*record.warning) : nullptr;
  std::string text;
  // dump throws on text that is not valid UTF-8, and the warning can carry error text from a
  // failed install or probe.
  try {
    text = out.dump(2);
  } catch (const json::exception& e) {
    return fmt::format("Failed to serialize dependency deployment: {}", e.what());
  }
  if (auto r = write_file_atomically(record_path(addon_dir), text); !r) {
    return fmt::format("Failed to write dependency deployment: {}", r.error().message);
  }
  return {};
}

bool probe_matches_runtime(std::string_view runtime, const json& probe) {
  if (runtime != "cpu" && runtime != "cuda") return false;
  if (!probe.is_object()) return false;
  const auto packages = probe.find("packages");
  if (packages == probe.end() || !packages->is_object()) return false;
  // Two sources must agree: the version the imported module states here, and the installed
  // distribution's metadata on the next line.
  if (!text_is(probe, "onnxruntime", kOrtVersion)) return false;
  if (!text_is(*packages, distribution_of(runtime), kOrtVersion)) return false;
  return runtime != "cuda" || text_is(*packages, kCudnnDistribution, kCudnnVersion);
}

// Reads only the record and starts no process, so it cannot notice an environment that changed
// after the record was written; verify_dependency_deployment does that.
bool dependency_deployment_is_stale(const fs::path& addon_dir, std::string_view desired_revision,
                                    std::string_view cpu_revision) {
  const auto record = read_dependency_deployment(addon_dir);
  if (!record) return true;
  if (record->desired_revision != desired_revision) return true;
  if (!probe_matches_runtime(record->runtime, record->probe)) return true;
  // With desired revision D and CPU revision C, a current CPU record holds D, C and a warning, the
  // mark of a fallback; a current "cuda" record holds D twice.
  if (record->runtime == "cpu") {
    return !record->warning || record->installed_revision != cpu_revision;
  }
  return record->installed_revision != desired_revision;
}

// Checks run from general to specific: the process ended well, its output parses, the versions
// fit, and only for the GPU distribution the native libraries and the provider. The first failure
// decides the text.
Result<json, std::string> probe_onnx_runtime(const fs::path& venv_dir,
                                             std::string_view distribution) {
  platform::ProcessOptions options;
  options.stdout_mode = platform::OutputMode::Capture;
  options.stderr_mode = platform::OutputMode::Capture;
  options.time_limit = kProbeTimeLimit;
  options.end_group_on_exit = true;
  const fs::path python = venv_dir / "bin" / "python";
  auto run = platform::run_process(python.string(), {"-c", kInlineProbe}, options);
  if (!run) return Failure{"Failed to probe ONNX Runtime: " + run.error().message};
  if (run->timed_out) {
    return Failure{fmt::format("ONNX Runtime probe failed: no result after {} seconds",
                               kProbeTimeLimit.count())};
  }
  if (run->exit_code != 0) {
    return Failure{"ONNX Runtime probe failed: " +
                   std::string(trim_unicode_space(utf8_lossy(run->stderr_bytes)))};
  }
  json report;
  try {
    // The whole of stdout must be one JSON document, so anything else printed there during the
    // import fails the probe.
    report = json::parse(run->stdout_bytes);
  } catch (const json::exception& e) {
    return Failure{fmt::format("ONNX Runtime probe returned invalid JSON: {}", e.what())};
  }
  const auto packages = report.is_object() ? report.find("packages") : report.end();
  if (!report.is_object() || packages == report.end() || !packages->is_object()) {
    return Failure{std::string("ONNX Runtime probe omitted package versions")};
  }
  if (!text_is(report, "onnxruntime", kOrtVersion)) {
    return Failure{fmt::format("ONNX Runtime probe imported version {}, expected {}",
                               found_value(report, "onnxruntime"), kOrtVersion)};
  }
  if (!text_is(*packages, distribution, kOrtVersion)) {
    return Failure{fmt::format("ONNX Runtime probe expected {} {}, got {}", distribution,
                               kOrtVersion, found_value(*packages, distribution))};
  }
  if (distribution == kCpuDistribution) {
    // Both distributions install the same onnxruntime module, so with both present it is unclear
    // whose files were imported.
    if (packages->contains(kGpuDistribution)) {
      return Failure{std::string("ONNX Runtime CPU probe found a conflicting GPU distribution")};
    }
    return success(std::move(report));
  }
  if (packages->contains(kCpuDistribution)) {
    return Failure{std::string("ONNX Runtime GPU probe found a conflicting CPU distribution")};
  }
  const auto preload = report.find("preload");
  // Only a preload that was attempted and reported false fails here; a runtime without the preload
  // function goes on to the checks below.
  if (preload != report.end() && preload->is_object() &&
      preload->value("attempted", json()) == json(true) &&
      preload->value("succeeded", json()) == json(false)) {
    const json error = preload->value("error", json());
    return Failure{fmt::format("ONNX Runtime GPU preload failed: {}",
                               error.is_string() ? error.get<std::string>()
                                                 : std::string("unknown native library error"))};
  }
  for (const char* name : {"nvidia-cublas-cu12", "nvidia-cuda-runtime-cu12", "nvidia-cudnn-cu12"}) {
    if (!packages->contains(name))
      return Failure{fmt::format("ONNX Runtime GPU probe is missing {}", name)};
  }
  // A clean preload is not enough: the runtime itself must list the CUDA provider.
  const auto providers = report.find("available_providers");
  if (providers == report.end() || !providers->is_array() ||
      std::find(providers->begin(), providers->end(), json("CUDAExecutionProvider")) ==
          providers->end()) {
    return Failure{std::string("ONNX Runtime GPU probe could not load CUDAExecutionProvider")};
  }
  return success(std::move(report));
}

Result<json, std::string> verify_dependency_deployment(const fs::path& addon_dir,
                                                       const fs::path& venv_dir) {
  const auto record = read_dependency_deployment(addon_dir);
  if (!record) return Failure{std::string("Auto Tagger dependency deployment is missing")};
  if (record->runtime != "cpu" && record->runtime != "cuda") {
    return Failure{fmt::format("Unknown deployed inference runtime: {}", record->runtime)};
  }
  // The recorded runtime picks the distribution to test, not the package set, so a recorded CPU
  // fallback is verified as CPU even when the set asks for the GPU.
  auto probe = probe_onnx_runtime(venv_dir, distribution_of(record->runtime));
  if (!probe) return Failure{probe.error()};
  if (!probe_matches_runtime(record->runtime, *probe)) {
    return Failure{
        fmt::format("Committed {}; runtime no longer matches the exact managed dependency set",
                    record->runtime)};
  }
  // Answers the fresh report, not the one stored in the record.
  return success(*probe);
}

Result<void, std::string> install_addon_packages(std::string_view addon_id, const PackageSet& set,
                                                 const fs::path& venv_dir) {
  if (set.empty()) {
    log_info(kSidecarTarget, "[Addon] No Python dependencies to install");
    return {};
  }
  // Without the GPU spec nothing is uninstalled first; pip just gets the set.
  if (!holds_gpu_runtime(set)) return pip_install_packages(venv_dir, set);
  const std::string cpu(kCpuDistribution), gpu(kGpuDistribution), cudnn(kCudnnDistribution);
  // The two runtimes share module files, so both go before either is installed. A failure here
  // returns without the restored phrase, which the reconcile treats as final.
  if (auto r = pip_uninstall_packages(venv_dir, {cpu, gpu, cudnn}); !r) return r.error();
  auto installed = pip_install_packages(venv_dir, set);
  if (installed) return {};
  const std::string e1 = installed.error();
  log_warn(
      kSidecarTarget,
      fmt::format("[Addon:{}] GPU runtime installation failed; restoring CPU runtime", addon_id));
  std::optional<std::string> e2;
  // The CPU runtime was already removed above, so only possible GPU leftovers go. An error is kept
  // rather than returned, so that the CPU restoration is still tried.
  if (auto r = pip_uninstall_packages(venv_dir, {gpu, cudnn}); !r) e2 = r.error();
  if (auto r = pip_install_packages(venv_dir, cpu_dependency_set(set)); !r) {
    return fmt::format("{}; CPU runtime restoration also failed: {}", e1, r.error());
  }
  // Still reported as restored; whether the leftovers matter is settled by the CPU probe that
  // follows in the reconcile, which refuses a remaining GPU distribution.
  if (e2) {
    return fmt::format("{}; {} after GPU cleanup failed: {}; use Repair to retry CUDA", e1,
                       kRestoredMarker, *e2);
  }
  return fmt::format("{}; {}; use Repair to retry CUDA", e1, kRestoredMarker);
}

Result<AddonDependencyDeployment, std::string> reconcile_tagger_dependencies(
    const fs::path& addon_dir, const fs::path& venv_dir, const PackageSet& set, bool invalidate) {
  const std::string desired = dependency_revision(set);
  const PackageSet cpu_set = cpu_dependency_set(set);
  const std::string cpu_revision = dependency_revision(cpu_set);
  // With the old record gone first, a failure part way leaves none, and the next start reconciles
  // again. Removing a file that does not exist is not an error.
  if (invalidate) {
    std::error_code ec;
    fs::remove(record_path(addon_dir), ec);
    if (ec)
      return Failure{fmt::format("Failed to invalidate dependency deployment: {}", ec.message())};
  } else if (!dependency_deployment_is_stale(addon_dir, desired, cpu_revision)) {
    auto current = read_dependency_deployment(addon_dir);
    if (!current) return Failure{std::string("Auto Tagger dependency deployment disappeared")};
    return success(*current);
  }

  std::string runtime = "cpu";
  std::optional<std::string> warning;
  // Holds an empty error until a branch below assigns the real probe; every branch does so or
  // returns.
  Result<json, std::string> probe = Failure{};
  auto installed = install_addon_packages(kAutoTagger, set, venv_dir);
  if (!installed) {
    // With the restored phrase the CPU set is already in place, so the error becomes the warning
    // and only a probe is left to do.
    if (installed.error().find(kRestoredMarker) == std::string::npos)
      return Failure{installed.error()};
    warning = installed.error();
    probe = accepted_probe(venv_dir, "cpu");
  } else if (holds_gpu_runtime(set)) {
    runtime = "cuda";
    probe = accepted_probe(venv_dir, "cuda");
    // pip succeeding does not show that the native libraries load, so a failed probe also leads to
    // the CPU set.
    if (!probe) {
      const std::string e = probe.error();
      // Cleanup has to succeed here, unlike in install_addon_packages: the CPU probe would reject
      // a GPU distribution left behind.
      if (auto r = pip_uninstall_packages(
              venv_dir, {std::string(kGpuDistribution), std::string(kCudnnDistribution)});
          !r) {
        return Failure{
            fmt::format("GPU runtime probe failed: {}; GPU cleanup also failed: {}", e, r.error())};
      }
      if (auto r = pip_install_packages(venv_dir, cpu_set); !r) {
        return Failure{fmt::format(
            "GPU runtime probe failed: {}; CPU runtime restoration also failed: {}", e, r.error())};
      }
      runtime = "cpu";
      warning = fmt::format(
          "GPU runtime probe failed: {}; restored the verified CPU inference runtime; use Repair "
          "to retry CUDA",
          e);
      probe = accepted_probe(venv_dir, "cpu");
    }
  } else {
    probe = accepted_probe(venv_dir, "cpu");
  }
  // A runtime that failed its last probe is never recorded.
  if (!probe) return Failure{probe.error()};

  // With desired revision D and CPU revision C, a working GPU gives {D, D, "cuda", probe, no
  // warning} and a fallback gives {D, C, "cpu", probe, warning}, the pairs
  // dependency_deployment_is_stale compares.
  AddonDependencyDeployment record{desired, runtime == "cuda" ? desired : cpu_revision, runtime,
                                   *probe, runtime == "cuda" ? std::nullopt : warning};
  if (auto r = write_dependency_deployment(addon_dir, record); !r) return Failure{r.error()};
  return success(std::move(record));
}

Result<void, std::string> run_tagger_dependency_job(const fs::path& addon_dir,
                                                    const fs::path& venv_dir,
                                                    const PackageSet& set) {
  const std::string desired = dependency_revision(set);
  const std::string cpu_revision = dependency_revision(cpu_dependency_set(set));
  bool invalidate = false;
  if (!dependency_deployment_is_stale(addon_dir, desired, cpu_revision)) {
    // A fallback that still verifies counts as success, so ordinary starts do not retry the GPU
    // runtime. The error text of a failed check is dropped, as the reconcile reports its own.
    if (verify_dependency_deployment(addon_dir, venv_dir)) return {};
    // Needed because the record itself still looks current: without invalidation the reconcile
    // would return it and install nothing.
    invalidate = true;
  }
  if (auto r = reconcile_tagger_dependencies(addon_dir, venv_dir, set, invalidate); !r) {
    return r.error();
  }
  return {};
}

}  // namespace varnica::addons
