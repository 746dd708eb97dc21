/*
 * Turns a catalog entry into a working add-on by running python and pip as child processes,
 * writing the add-on's sources and then setting its state in the AddonManager. install_addon and
 * repair_addon take the manager's disk-change guard and hand over to unguarded twins, which call
 * each other, so an install can become a repair, or the reverse, without asking for the guard
 * twice. Failures travel up as text, and the state becomes Installed only after the files are in
 * place. Until then a NewVenv object removes a freshly made environment on an early return.
 */
#include "addons/install.hpp"

#include "addons/lada/deployment.hpp"
#include "addons/lada_install/activation.hpp"
#include "addons/tagger_deployment.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/process.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unistd.h>
#include <cstdlib>

namespace varnica::addons {
namespace {

namespace fs = std::filesystem;
using State = AddonStatus::State;
using namespace std::chrono_literals;

constexpr std::string_view kAddonTarget = "varnica_lib::addons::sidecar";
constexpr std::string_view kInstalledMarker = "{\"installed\":true}\n";
// pip may download for minutes, but a hung resolver must not hold the add-on forever.
constexpr auto kPipTimeLimit = 30min;

platform::ProcessOptions captured() {
  platform::ProcessOptions o;
  o.stdout_mode = platform::OutputMode::Capture;
  o.stderr_mode = platform::OutputMode::Capture;
  o.end_group_on_exit = true;
  return o;
}

std::string trimmed_text(const std::string& bytes) {
  return std::string(trim_unicode_space(utf8_lossy(bytes)));
}

// The first executable file named `name` in a PATH folder, as the shell would run it.
std::optional<std::string> resolve_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // With PATH "/a::/b" the rounds give "/a", then an empty entry that is skipped, then "/b"; the
    // last entry has no colon, so rest becomes empty and the loop ends.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

// Looks at the entry itself and does not follow a link, so a dangling symlink counts as present. A
// lookup that fails counts as absent.
bool path_present(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// `python -m pip <command...> <items...>` under the pip time limit, output captured.
Result<platform::ProcessResult> run_pip(const fs::path& python, std::vector<std::string> command,
                                        const std::vector<std::string>& items) {
  // Running pip as a module of the given interpreter puts the packages into the environment that
  // owns it, whatever pip comes first on PATH.
  std::vector<std::string> args = {"-m", "pip"};
  args.insert(args.end(), command.begin(), command.end());
  args.insert(args.end(), items.begin(), items.end());
  auto options = captured();
  options.time_limit = kPipTimeLimit;
  return platform::run_process(python.string(), args, options);
}

std::string pip_timeout() {
  return fmt::format("no result after {} minutes",
                     std::chrono::duration_cast<std::chrono::minutes>(kPipTimeLimit).count());
}

// Removes a venv this operation made unless the operation ends well.
class NewVenv {
 public:
  NewVenv() = default;
  NewVenv(const NewVenv&) = delete;
  NewVenv& operator=(const NewVenv&) = delete;
  ~NewVenv() {
    if (dir_.empty()) return;
    // A destructor must not throw, so a failed removal is swallowed through the error code; the
    // folder may then remain in part.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void made_at(fs::path dir) { dir_ = std::move(dir); }
  void keep() { dir_.clear(); }

 private:
  fs::path dir_;
};

// The text in failure has two placeholders, filled with the file name and then the error message;
// it is a runtime format because install and repair word it differently. The first file that fails
// ends the loop, and those already written stay.
OpResult write_sources(AddonManager& manager, std::string_view id, std::string_view failure) {
  const fs::path dir = addon_dir(manager.data_dir(), id);
  for (const auto& [name, text] : manager.sources_of(id)) {
    if (auto r = write_file(dir / name, text); !r) {
      return fmt::format(fmt::runtime(failure), name, r.error().message);
    }
  }
  return {};
}

// The catalog entry of an add-on these operations handle, or why `id` has none.
Result<const AddonCatalogEntry*, std::string> installable(std::string_view id) {
  const auto* entry = find_catalog_entry(id);
  if (!entry) return fmt::format("Unknown addon: {}", id);
  return entry;
}

std::string changing_state(std::string_view id) {
  return fmt::format("Addon '{}' is already changing state", id);
}

// Installs the packages into the add-on's venv; the Auto Tagger's through its dependency
// deployment, invalidated so that the GPU runtime is tried afresh.
OpResult install_packages(std::string_view id, const fs::path& venv,
                          const std::vector<std::string>& packages) {
  // Other add-ons go straight to the generic installer. The tagger's call takes the venv's parent
  // as the add-on's folder, so venv must sit directly inside it.
  if (id != kAutoTagger) return install_addon_packages(id, packages, venv);
  if (auto r = reconcile_tagger_dependencies(venv.parent_path(), venv, packages, true); !r) {
    return r.error();
  }
  return {};
}

// Makes a fresh venv with `python` and installs the packages into it.
OpResult build_venv(std::string_view id, const std::string& python, const fs::path& venv,
                    const std::vector<std::string>& packages, NewVenv& made) {
  // Registered before creation starts, so a venv that python leaves half written is removed too.
  // The caller owns made and must call keep once its own later steps have succeeded.
  made.made_at(venv);
  if (auto r = create_venv(python, venv); !r) return r;
  return install_packages(id, venv, packages);
}

OpResult repair_unguarded(AddonManager& manager, std::string_view id);

// An installed Auto Tagger whose recorded deployment is missing, out of date or no longer
// verifies needs its dependencies brought back, not only its sources.
bool tagger_needs_repair(const fs::path& data, const AddonCatalogEntry& entry) {
  const auto set = addon_dependency_list(kAutoTagger, entry.python_packages);
  const fs::path dir = addon_dir(data, kAutoTagger);
  // Two revisions are handed over, one for the full package set and one for its CPU form.
  // Verification runs only when the record is not stale.
  return dependency_deployment_is_stale(dir, dependency_revision(set),
                                        dependency_revision(cpu_dependency_set(set))) ||
         !verify_dependency_deployment(dir, addon_venv_dir(data, kAutoTagger));
}

// The caller must already hold the disk-change guard for id. Cases are settled in order: managed
// bundles are refused, an installed add-on is refreshed or repaired, a built-in gets its marker,
// and the rest get a venv, packages and sources.
OpResult install_unguarded(AddonManager& manager, std::string_view id) {
  const auto* entry = VARNICA_TRY(installable(id));
  if (entry->installation == AddonInstallation::ManagedBundle) {
    return fmt::format("Addon '{}' requires its verified managed-bundle installer", id);
  }
  const fs::path& data = manager.data_dir();
  const fs::path dir = addon_dir(data, id);
  const fs::path venv = addon_venv_dir(data, id);
  if (is_addon_installed(data, *entry)) {
    if (id == kAutoTagger && tagger_needs_repair(data, *entry)) {
      // Calls the unguarded form, because repair_addon would ask for the guard that this call
      // chain already holds and be refused.
      return repair_unguarded(manager, id);
    }
    // An add-on that is already installed still gets its sources rewritten, so its scripts match
    // those the manager holds; its packages are left alone.
    VARNICA_TRY_VOID(write_sources(manager, id, "Failed to write {}: {}"));
    manager.set_addon_status(id, AddonStatus::of(State::Installed));
    log_info(kManagerTarget, fmt::format("[AddonManager] Addon '{}' already installed", id));
    return {};
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fmt::format("Failed to create addon directory: {}", ec.message());

  if (entry->runtime == AddonRuntime::Builtin) {
    // For a built-in the marker file is the whole install, so this branch ends before Python is
    // looked for and works on a host without it.
    if (auto r = write_file(installed_marker_path(data, id), kInstalledMarker); !r) {
      return fmt::format("Failed to write install marker: {}", r.error().message);
    }
    manager.set_addon_status(id, AddonStatus::of(State::Installed));
    log_info(kManagerTarget, fmt::format("[AddonManager] Built-in addon '{}' installed", id));
    return {};
  }

  const auto python = find_python3();
  if (!python) return std::string("Could not find Python 3 on PATH");
  if (id == kAutoTagger) VARNICA_TRY_VOID(check_tagger_python_version(*python));
  NewVenv made;
  VARNICA_TRY_VOID(
      build_venv(id, *python, venv, addon_dependency_list(id, entry->python_packages), made));
  // Sources are written while made is still armed: if one fails, the return drops the new venv
  // with all its packages. Calling keep earlier would leave that venv behind.
  VARNICA_TRY_VOID(write_sources(manager, id, "Failed to write {}: {}"));
  made.keep();
  if (!manager.sources_of(id).empty()) {
    log_info(kManagerTarget, fmt::format("[AddonManager] Deployed sources for addon '{}'", id));
  }
  manager.set_addon_status(id, AddonStatus::of(State::Installed));
  log_info(kManagerTarget, fmt::format("[AddonManager] Addon '{}' installed successfully", id));
  return {};
}

}  // namespace

std::optional<std::string> find_python3() {
  for (const std::string name : {"python3", "python"}) {
    auto run = platform::run_process(name, {"--version"}, captured());
    if (!run || !run->succeeded()) continue;
    // The test is on the major number alone: "Python 3.11.4" is accepted, "Python 2.7.18" is not.
    // Narrower ranges are left to the caller, as the tagger's version check shows.
    const std::string text = utf8_lossy(run->stdout_bytes) + utf8_lossy(run->stderr_bytes);
    if (text.find("Python 3") == std::string::npos) continue;
    return resolve_on_path(name).value_or(name);
  }
  return std::nullopt;
}

OpResult create_venv(const std::string& python, const fs::path& folder) {
  log_info(kAddonTarget,
           fmt::format("[Addon] Creating venv at {} using {}", folder.string(), python));
  std::vector<std::string> args = {"-m", "venv"};
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // std::string. Only the exact text "1" counts; "true" or "yes" leave the venv isolated.
  const char* system = std::getenv(std::string(kSystemPackagesVariable).c_str());
  if (system && std::string_view(system) == "1") args.emplace_back("--system-site-packages");
  args.push_back(folder.string());
  auto run = platform::run_process(python, args, captured());
  if (!run) return "Failed to run python -m venv: " + run.error().message;
  if (!run->succeeded()) return "venv creation failed: " + trimmed_text(run->stderr_bytes);
  log_info(kAddonTarget, fmt::format("[Addon] venv created successfully at {}", folder.string()));
  return {};
}

OpResult pip_install_packages(const fs::path& venv_dir, const std::vector<std::string>& packages) {
  // pip rejects an install command without requirements, so an empty list ends here as a success.
  if (packages.empty()) {
    log_info(kAddonTarget, "[Addon] No Python dependencies to install");
    return {};
  }
  const fs::path python = venv_dir / "bin" / "python";
  std::string listed;
  // Each name is written as a JSON string for the log, so quotes in it are escaped: a and b>=2
  // become "a", "b>=2". The pip call below gets the plain names.
  for (const auto& p : packages) listed += (listed.empty() ? "" : ", ") + nlohmann::json(p).dump();
  log_info(kAddonTarget,
           fmt::format("[Addon] Installing deps via {}: [{}]", python.string(), listed));
  auto run = run_pip(python, {"install", "--upgrade"}, packages);
  if (!run) return "Failed to run pip install: " + run.error().message;
  // Tested before succeeded, so a run stopped by the limit is reported as a timeout and not with
  // whatever stderr held by then.
  if (run->timed_out) return "pip install failed: " + pip_timeout();
  if (!run->succeeded()) return "pip install failed: " + trimmed_text(run->stderr_bytes);
  log_info(kAddonTarget, "[Addon] Dependencies installed successfully");
  return {};
}

OpResult pip_uninstall_packages(const fs::path& venv_dir, const std::vector<std::string>& names) {
  auto run = run_pip(venv_dir / "bin" / "python", {"uninstall", "-y"}, names);
  if (!run) return "Failed to run pip uninstall: " + run.error().message;
  if (run->timed_out) return "pip uninstall failed: " + pip_timeout();
  if (!run->succeeded()) return "pip uninstall failed: " + trimmed_text(run->stderr_bytes);
  return {};
}

OpResult install_addon(AddonManager& manager, std::string_view id) {
  // The guard must live until the function returns, since it holds the claim on this add-on's
  // files while the unguarded part works.
  const auto change = manager.begin_disk_change(id);
  if (!change) return changing_state(id);
  return install_unguarded(manager, id);
}

namespace {

OpResult repair_unguarded(AddonManager& manager, std::string_view id) {
  const auto* entry = VARNICA_TRY(installable(id));
  if (entry->installation == AddonInstallation::ManagedBundle) {
    return fmt::format("Addon '{}' must be repaired by its verified managed-bundle installer", id);
  }
  if (entry->runtime == AddonRuntime::Builtin) {
    return fmt::format("Addon '{}' does not require a sidecar", id);
  }
  const fs::path& data = manager.data_dir();
  const fs::path venv = addon_venv_dir(data, id);
  if (!path_present(venv)) return install_unguarded(manager, id);

  const auto packages = addon_dependency_list(id, entry->python_packages);
  // Stays empty unless the rebuild branch below arms it. A failed in-place update therefore leaves
  // the old venv where it is, while a failed rebuild removes the new one.
  NewVenv made;
  if (id == kAutoTagger && !check_tagger_python_version(venv_python_path(data, id))) {
    // The environment's interpreter is outside the supported range: rebuild it.
    const auto python = find_python3();
    if (!python) return std::string("Could not find Python 3 on PATH");
    // The replacement interpreter must pass before the old venv is deleted; otherwise a host with
    // no supported Python would lose the environment and gain nothing.
    VARNICA_TRY_VOID(check_tagger_python_version(*python));
    std::error_code ec;
    fs::remove_all(venv, ec);
    if (ec) return "Failed to replace unsupported managed environment: " + ec.message();
    VARNICA_TRY_VOID(build_venv(id, *python, venv, packages, made));
  } else {
    VARNICA_TRY_VOID(install_packages(id, venv, packages));
  }
  VARNICA_TRY_VOID(write_sources(manager, id, "Failed to deploy {}: {}"));
  made.keep();
  manager.set_addon_status(id, AddonStatus::of(State::Installed));
  return {};
}

}  // namespace

OpResult repair_addon(AddonManager& manager, std::string_view id) {
  const auto change = manager.begin_disk_change(id);
  if (!change) return changing_state(id);
  return repair_unguarded(manager, id);
}

Result<bool, std::string> begin_addon_repair(AddonManager& manager, std::string_view id) {
  bool was_running = false;
  bool refused = false;
  // Test and change sit in the same with_state callback; as two separate calls, another thread
  // could change the state between them.
  const bool known = manager.with_state(id, [&](AddonRuntimeState& s) {
    if (s.status.transitional()) {
      refused = true;
      return;
    }
    was_running = s.status.is(State::Running);
    s.status = AddonStatus::of(State::Repairing);
  });
  if (!known) return fmt::format("No state for addon '{}'", id);
  if (refused) return changing_state(id);
  return was_running;
}

AppResult<void> remove_addon_files(AddonManager& manager, std::string_view id) {
  const auto failed = [&](const std::string& inner) {
    return AppError::internal(fmt::format("Failed to uninstall addon '{}': {}", id, inner));
  };
  const auto change = manager.begin_disk_change(id);
  if (!change) return failed(changing_state(id));
  if (!find_catalog_entry(id)) return failed(fmt::format("Unknown addon: {}", id));
  // Holds three answers: empty when there is no state for id, true when the add-on is still in
  // use, false when its files may go. The process pointer is tested too, so a process still held
  // blocks the removal whatever the status says.
  std::optional<bool> busy;
  manager.read_state(id, [&](const AddonRuntimeState& s) {
    busy = s.status.is(State::Starting) || s.status.is(State::Stopping) ||
           s.status.is(State::Running) || s.process != nullptr;
  });
  if (!busy) return failed(fmt::format("No state for addon '{}'", id));
  if (*busy) return failed(fmt::format("Addon '{}' must be stopped before uninstalling", id));
  const fs::path dir = addon_dir(manager.data_dir(), id);
  if (path_present(dir)) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return failed("Failed to remove addon directory: " + ec.message());
  }
  const bool lada = id == kLada;
  if (lada) {
    if (auto r = lada::remove_stale_lada_folders(manager.data_dir() / "addons"); !r) {
      return failed(r.error());
    }
  }
  // The state changes last. After an earlier failure the add-on keeps its old status, though part
  // of its files may be gone.
  manager.with_state(id, [&](AddonRuntimeState& s) {
    s.status = AddonStatus::of(State::NotInstalled);
    s.installation_progress.reset();
    if (lada) {
      s.readiness = lada::lada_not_installed(manager.data_dir());
    }
  });
  log_info(kManagerTarget, fmt::format("[AddonManager] Addon '{}' uninstalled", id));
  return {};
}

}  // namespace varnica::addons
