// The add-on manager's sidecar lifecycle: the environment a sidecar starts with, its start
// and health wait, its stop, and the resumption of the enabled ones at start-up.
#include "addons/manager.hpp"

#include "addons/tagger_deployment.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/log.hpp"

#include <fmt/format.h>

#include <fstream>
#include <thread>

namespace varnica::addons {
namespace {

namespace fs = std::filesystem;
using State = AddonStatus::State;

constexpr std::string_view kTokenVariable = "VARNICA_SIDECAR_TOKEN";
constexpr std::size_t kTokenBytes = 32;
// How often a watcher looks whether its sidecar is still the add-on's (its end wakes it at
// once), and how long an ended sidecar's last output may take to arrive.
constexpr std::chrono::milliseconds kWatchPause{250};
constexpr std::chrono::milliseconds kLastOutputWait{500};

// The record is one line, "<pid> <start time>", written by start_sidecar after a spawn; a later
// start reads it back to find a sidecar that outlived its run.
fs::path sidecar_pid_path(const fs::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "sidecar.pid";
}

// Written by the Auto Tagger sidecar while its runtime diagnostic's probe runs.
fs::path diagnostic_pid_path(const fs::path& data_dir, std::string_view id) {
  return addon_dir(data_dir, id) / "runtime-diagnostic.pid";
}

// The shortest decimal text that reads back as the same double (0.35, 1).
std::string shortest_number(double value) {
  return fmt::format("{}", value);
}

// The catalog entry of a sidecar this manager starts, or why `id` has none.
Result<const AddonCatalogEntry*, std::string> python_sidecar(std::string_view id,
                                                             std::string_view bundle) {
  const auto* entry = find_catalog_entry(id);
  if (!entry) return fmt::format("Unknown addon: {}", id);
  // `bundle` is the caller's own wording with one {} for the id, so start and stop can refuse
  // differently. fmt::runtime skips the compile-time check, so a malformed pattern would throw
  // here.
  if (entry->installation == AddonInstallation::ManagedBundle)
    return fmt::format(fmt::runtime(bundle), id);
  if (entry->runtime == AddonRuntime::Builtin) {
    return fmt::format("Addon '{}' does not require a sidecar", id);
  }
  return entry;
}

// These names double as folder names below models/tagger, so they must stay in step with the ids
// and folders of the model table in models.cpp; otherwise a sidecar looks where nothing was
// downloaded.
bool is_tagger_model(const std::string& name) {
  return name == "vit-v3" || name == "eva02-large-v3" || name == "swinv2-v3";
}

// Kills what is left of the group recorded in `path` ("<group> <leader start>") and
// removes the record; answers how many were killed.
int kill_group_of_record(const fs::path& path, std::string_view id) {
  std::ifstream in(path);
  int pgid = 0;
  std::uint64_t start = 0;
  int killed = 0;
  // A missing or unparsable record fails this read and counts as nothing killed.
  if (in >> pgid >> start) {
    killed = platform::kill_recorded_group(pgid, start);
    if (killed > 0) {
      log_warn(kManagerTarget,
               fmt::format("[AddonManager] Killed {} leftover process(es) of '{}' (group {})",
                           killed, id, pgid));
    }
  }
  // The record goes whether or not anything was killed, so a stale one is not acted on twice.
  std::error_code ec;
  fs::remove(path, ec);
  return killed;
}

// Whether the sidecar's process has ended (or was reaped), under its lock.
bool sidecar_ended(SidecarChild& child) {
  // The starting thread, the watcher, a stop and a restart share this process handle, hence the
  // lock. Code that already holds it, such as terminate, asks the process directly.
  std::lock_guard lock(child.mutex);
  return child.process.has_exited();
}

// Forgets an ended sidecar's group record and ends the probe it ran in a group of its own,
// which outlives the sidecar's group.
void drop_sidecar_records(const fs::path& data_dir, std::string_view id) {
  std::error_code ec;
  fs::remove(sidecar_pid_path(data_dir, id), ec);
  kill_group_of_record(diagnostic_pid_path(data_dir, id), id);
}

}  // namespace

// Only the Auto Tagger gets variables here; for another id the list is empty and start_sidecar
// adds the common ones. Settings are read anew at every start, and a key that is missing or of the
// wrong type falls back to its default.
EnvList AddonManager::sidecar_environment(std::string_view id) const {
  if (id != kAutoTagger) return {};
  const auto section = options_.tagger_settings ? options_.tagger_settings() : nlohmann::json();
  const auto text_or = [&](const char* key, const char* fallback) -> std::string {
    if (section.is_object() && section.contains(key) && section[key].is_string()) {
      return section[key].get<std::string>();
    }
    return fallback;
  };
  const auto number_or = [&](const char* key, double fallback) {
    if (section.is_object() && section.contains(key) && section[key].is_number()) {
      return section[key].get<double>();
    }
    return fallback;
  };
  // Only the three tagger names may become a folder name under models/tagger.
  std::string model = text_or("model", "vit-v3");
  if (!is_tagger_model(model)) {
    // The rejected name comes from the settings and may hold anything. Dumping it as JSON quotes
    // and escapes it, and the replace handler substitutes invalid UTF-8, where the default handler
    // would throw.
    log_warn(kManagerTarget,
             fmt::format("[AddonManager] Unknown Auto Tagger model {}; starting vit-v3",
                         nlohmann::json(model).dump(-1, ' ', false,
                                                    nlohmann::json::error_handler_t::replace)));
    model = "vit-v3";
  }
  const auto* entry = find_catalog_entry(kAutoTagger);
  const auto record = read_dependency_deployment(addon_dir(options_.data_dir, id));
  // Without a deployment record the three values taken from it are empty strings, so the variables
  // are still present.
  const auto from_record = [&](auto member) -> std::string {
    return record ? std::string(member(*record)) : std::string();
  };
  return {
      {"TAGGER_MODEL_DIR", (options_.data_dir / "models" / "tagger" / model).string()},
      {"TAGGER_MODEL", model},
      {"TAGGER_REQUESTED_DEVICE", text_or("device", "auto")},
      {"TAGGER_THRESHOLD", shortest_number(number_or("general_threshold", 0.35))},
      {"TAGGER_CHARACTER_THRESHOLD", shortest_number(number_or("character_threshold", 0.75))},
      {"TAGGER_DEPLOYMENT_DESIRED",
       dependency_revision(addon_dependency_list(kAutoTagger, entry->python_packages))},
      {"TAGGER_DEPLOYMENT_INSTALLED",
       from_record([](const auto& r) { return r.installed_revision; })},
      {"TAGGER_DEPLOYMENT_RUNTIME", from_record([](const auto& r) { return r.runtime; })},
      {"TAGGER_DEPLOYMENT_WARNING",
       from_record([](const auto& r) { return r.warning.value_or(""); })},
  };
}

// Returns the sum over the sidecar's and the probe's groups; start_sidecar waits for the port only
// when it is above zero.
int AddonManager::kill_recorded_group(std::string_view id) {
  return kill_group_of_record(sidecar_pid_path(options_.data_dir, id), id) +
         kill_group_of_record(diagnostic_pid_path(options_.data_dir, id), id);
}

// Kills the process tree, then polls every 10 ms for up to stop_wait until the process has ended.
// The child's lock is held throughout, so sidecar_ended blocks meanwhile. `announce` affects only
// the log lines, not the steps.
void AddonManager::terminate(const std::shared_ptr<SidecarChild>& child, std::string_view id,
                             bool announce) {
  if (!child) return;
  std::unique_lock lock(child->mutex);
  const int pid = child->process.pid();
  // No process is held, so there is nothing to kill and the records stay untouched.
  if (pid <= 0) return;
  if (announce && !child->process.has_exited())
    log_info(kManagerTarget, fmt::format("[AddonManager] Killing addon '{}' (PID {})", id, pid));
  (void)platform::kill_process_tree(pid);
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + options_.stop_wait;
  while (!child->process.has_exited() && clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (child->process.has_exited()) {
    child->process.terminate();
  } else {
    if (announce)
      log_warn(kManagerTarget,
               fmt::format("[AddonManager] Timed out waiting for addon '{}' to exit", id));
    // Still not gone: reap it whenever it ends, without holding the caller.
    std::thread([process = std::move(child->process)]() mutable { (void)process.wait(); }).detach();
  }
  drop_sidecar_records(options_.data_dir, id);
}

OpResult AddonManager::start_sidecar(std::string_view id) {
  return start_sidecar(id, StartCause::Asked);
}

// Claims the add-on by moving it to Starting, then prepares, spawns and waits without holding the
// state entry. Because a stop can come in between, the entry is checked again after the spawn and
// after the health wait. An empty result means success, a string says why not.
OpResult AddonManager::start_sidecar(std::string_view id, StartCause cause) {
  // Held shared until the start is over: starts and stops may overlap one another, while an
  // exclusive holder has to wait for those under way.
  std::shared_lock lifecycle(lifecycle_lock_);
  if (shutting_down_) return std::string("Application shutdown is in progress");
  const auto found = python_sidecar(id, "Addon '{}' is started only for an owned playback session");
  if (!found) return found.error();
  const AddonCatalogEntry* entry = *found;
  std::optional<std::string> refusal;
  bool already_running = false;
  // Check and claim happen in one write, so of two simultaneous starts one sets Starting and the
  // other is refused as already changing state. Clearing exited_unasked here also means that a
  // restart which fails later is not tried again by restart_exited_sidecar.
  const bool known = states_.write(id, [&](AddonRuntimeState& s) {
    if (cause == StartCause::AfterUnaskedExit && !s.exited_unasked) {
      // A stop (or another start) came between the end and this restart: it wins.
      refusal = fmt::format("Addon '{}' start was cancelled", id);
    } else if (s.status.transitional()) {
      refusal = fmt::format("Addon '{}' is already changing state", id);
    } else if (s.status.is(State::NotInstalled)) {
      refusal = fmt::format("Addon '{}' is not installed", id);
    } else if (s.status.is(State::Running)) {
      // Starting a running add-on counts as success and changes nothing.
      already_running = true;
    } else {
      s.status = AddonStatus::of(State::Starting);
      s.exited_unasked = false;
    }
  });
  if (!known) return fmt::format("No state for addon '{}'", id);
  if (refusal) return *refusal;
  if (already_running) return {};

  const fs::path dir = addon_dir(options_.data_dir, id);
  const fs::path python = venv_python_path(options_.data_dir, id);
  const std::uint16_t port = *port_of(*entry);
  // Past the claim, an early return has to go through this: a status left at Starting would make
  // later starts refuse the add-on as changing state.
  const auto fail = [&](std::string status_text, std::string message) -> OpResult {
    set_addon_status(id, AddonStatus::failed(std::move(status_text)));
    return message;
  };

  // The sidecar's sources are written again at each start, so the folder follows this program's
  // copy. A failed write is only logged, and the start goes on with what the folder holds.
  for (const auto& [name, text] : sources_of(id)) {
    if (auto r = write_file(dir / name, text); !r) {
      log_warn(kManagerTarget, fmt::format("[AddonManager] Failed to deploy {} for '{}': {}", name,
                                           id, r.error().message));
    }
  }
  std::error_code ec;
  if (!fs::exists(python, ec)) {
    return fail("venv python not found", "Virtual environment python binary not found");
  }
  if (id == kAutoTagger) {
    // Checked before the dependency job, so that packages are not installed into an environment
    // that has to be recreated anyway.
    if (auto r = check_tagger_python_version(python); !r) {
      return fail(r.error(),
                  fmt::format("{}; use Repair to recreate the managed environment", r.error()));
    }
    // The status keeps the reconciliation's own text; the caller's message says what failed.
    std::optional<std::pair<std::string, std::string>> failure;
    // An exception escaping from here would skip `fail` and leave the status at Starting, so it is
    // turned into an ordinary failure.
    try {
      if (auto r = run_tagger_dependency_job(dir, addon_venv_dir(options_.data_dir, id),
                                             addon_dependency_list(id, entry->python_packages));
          !r) {
        failure.emplace(r.error(),
                        fmt::format("Auto Tagger dependency reconciliation failed: {}", r.error()));
      }
    } catch (const std::exception& e) {
      const auto text = fmt::format("Dependency reconciliation task failed: {}", e.what());
      failure.emplace(text, text);
    }
    if (failure) return fail(failure->first, failure->second);
  }

  // A sidecar of an earlier run that outlived it would hold the port; one just killed (or
  // still ending with the run that was killed) lets it go within the stop wait.
  if (kill_recorded_group(id) > 0) {
    // Killed processes may take a moment to release the port, so it is polled every 20 ms. Running
    // out of time is not an error yet; the check below decides.
    const auto until = std::chrono::steady_clock::now() + options_.stop_wait;
    while (!loopback_port_free(port) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!loopback_port_free(port)) {
    const auto message =
        fmt::format("Failed to spawn addon sidecar: Port {} is already in use", port);
    return fail(message, message);
  }
  // Each start draws a fresh token. Without random bytes the start fails rather than going on with
  // a weaker one.
  const auto token_bytes = random_bytes(kTokenBytes);
  if (!token_bytes) {
    const std::string message = "Failed to spawn addon sidecar: no random source for the token";
    return fail(message, message);
  }
  auto child = std::make_shared<SidecarChild>();
  child->token = base64url_encode(*token_bytes);
  SidecarLaunch launch{python,
                       dir,
                       addon_venv_dir(options_.data_dir, id),
                       port,
                       std::string(id),
                       sidecar_environment(id)};
  launch.environment.emplace_back("VARNICA_DATA_DIR", options_.data_dir.string());
  launch.environment.emplace_back(kTokenVariable, child->token);
  auto spawned = spawn_sidecar_process(launch);
  if (!spawned) {
    const auto message = "Failed to spawn addon sidecar: " + spawned.error().message;
    return fail(message, message);
  }
  // From here a live process exists, so each way out must either leave it in the state entry or
  // terminate it.
  child->process = std::move(*spawned);
  const int pid = child->process.pid();
  forward_sidecar_output(std::string(id), "stdout", child->process.take_stdout(), child->token,
                         child->output);
  forward_sidecar_output(std::string(id), "stderr", child->process.take_stderr(), child->token,
                         child->output);
  log_info(kSidecarTarget, fmt::format("[Addon] Sidecar spawned with PID Some({})", pid));
  // The PID is stored as the group number, which relies on the sidecar leading its own group. The
  // start time beside it tells this process from a later one that was given the same number.
  // Without a record the sidecar still runs, but a later run cannot find it if it is left over.
  if (const auto start = platform::process_start_time(pid)) {
    if (auto r = write_file_atomically(sidecar_pid_path(options_.data_dir, id),
                                       fmt::format("{} {}\n", pid, *start));
        !r) {
      log_warn(kManagerTarget,
               fmt::format("[AddonManager] Failed to record the sidecar of '{}': {}", id,
                           r.error().message));
    }
  }

  bool recorded = false;
  // A stop during the preparation or the spawn found no process in the entry to kill. If the
  // status is no longer Starting, the new child is not published and is terminated right here.
  states_.write(id, [&](AddonRuntimeState& s) {
    if (s.status.is(State::Starting)) {
      s.process = child;
      recorded = true;
    }
  });
  const auto cancelled = fmt::format("Addon '{}' start was cancelled", id);
  if (!recorded) {
    terminate(child, id);
    return cancelled;
  }

  // The predicate turns false once the process has ended, so there is no need to sit out the whole
  // health budget for a sidecar that died at start.
  const bool healthy =
      wait_for_sidecar_health(port, options_.health, [&] { return !sidecar_ended(*child); });
  bool ours = false;
  states_.write(id, [&](AddonRuntimeState& s) {
    // The status alone is not enough: after a stop, another start may have set Starting again for
    // a different child.
    ours = s.status.is(State::Starting) && s.process == child;
    if (!ours) return;
    if (healthy) {
      s.status = AddonStatus::of(State::Running);
    } else {
      s.process.reset();
      s.status = AddonStatus::failed(fmt::format(
          "Addon '{}' failed to become healthy within {}s", id,
          std::chrono::duration_cast<std::chrono::seconds>(options_.health.budget).count()));
    }
  });
  if (healthy && ours) {
    child->output->forget_earlier();
    {
      // Counted before the thread exists, so code waiting for the count to reach zero cannot miss
      // a watcher that has not begun to run. The thread is detached and uses `this`, so the
      // manager must outlive that count.
      std::lock_guard lock(watchers_mutex_);
      ++watchers_;
    }
    std::thread([this, watched = std::string(id), child] {
      watch_sidecar(watched, child);
    }).detach();
    // Remembered as enabled only once healthy. resume_enabled_sidecars reads this at start-up, and
    // an unexpected exit does not clear it.
    write_addon_state(options_.data_dir, id, true);
    log_info(kManagerTarget,
             fmt::format("[AddonManager] Addon '{}' is running on port {}", id, port));
    return {};
  }
  // Reached when the sidecar is unhealthy or the start was overtaken. Killing can take as long as
  // stop_wait, so it happens outside the state entry.
  terminate(child, id);
  if (!ours) {
    states_.write(id, [&](AddonRuntimeState& s) {
      // A child published by a newer start must stay, so only this one is dropped.
      if (s.process == child) s.process.reset();
    });
    return cancelled;
  }
  return status_of(id).value_or(AddonStatus{}).error;
}

// Takes the process out of the state entry first and kills it afterwards. `repair_stop` is for
// stopping a sidecar in the middle of a repair: the status then stays Repairing and the enabled
// record is left alone.
OpResult AddonManager::stop_addon(std::string_view id, bool repair_stop) {
  std::shared_lock lifecycle(lifecycle_lock_);
  if (auto found = python_sidecar(id, "Addon '{}' is stopped with its owned playback session");
      !found) {
    return found.error();
  }
  std::optional<std::string> refusal;
  bool was_repairing = false;
  std::shared_ptr<SidecarChild> child;
  const bool known = states_.write(id, [&](AddonRuntimeState& s) {
    if (s.status.is(State::Repairing)) {
      if (!repair_stop) {
        refusal = fmt::format("Addon '{}' is being repaired", id);
        return;
      }
      was_repairing = true;
    } else if (s.status.is(State::Stopping)) {
      refusal = fmt::format("Addon '{}' is already stopping", id);
      return;
    } else {
      // States other than Repairing and Stopping are accepted, Starting included: this is how a
      // start is cancelled. Failed or stopped add-ons pass too and simply have no process to kill.
      s.status = AddonStatus::of(State::Stopping);
    }
    // With the entry emptied before the kill, the watcher no longer finds its child there and does
    // not report this end as unexpected. Clearing exited_unasked likewise keeps a pending restart
    // from undoing the stop.
    child = std::move(s.process);
    s.process.reset();
    s.exited_unasked = false;
  });
  if (!known) return fmt::format("No state for addon '{}'", id);
  if (refusal) return *refusal;

  if (child) {
    int pid = -1;
    {
      std::lock_guard lock(child->mutex);
      pid = child->process.pid();
    }
    if (pid > 0) {
      log_info(kManagerTarget, fmt::format("[AddonManager] Stopping addon '{}' (PID {})", id, pid));
    }
    terminate(child, id);
  }
  const auto stopped_line = fmt::format("[AddonManager] Addon '{}' stopped", id);
  if (was_repairing) {
    // The repair may have ended or failed during the kill; success is reported only if it still
    // holds the status.
    const auto now = status_of(id);
    if (!now || !now->is(State::Repairing)) {
      return fmt::format("Addon '{}' repair stop was cancelled", id);
    }
    log_info(kManagerTarget, stopped_line);
    return {};
  }
  std::error_code ec;
  // symlink_status looks at the link itself, so an environment that is a dangling link still
  // counts as present.
  const auto venv = fs::symlink_status(addon_venv_dir(options_.data_dir, id), ec);
  const bool has_venv = !ec && venv.type() != fs::file_type::not_found;
  bool settled = false;
  states_.write(id, [&](AddonRuntimeState& s) {
    // Another change of status during the kill wins; the enabled record is then not touched
    // either.
    if (!s.status.is(State::Stopping)) return;
    s.status = AddonStatus::of(has_venv ? State::Installed : State::NotInstalled);
    settled = true;
  });
  if (!settled) return fmt::format("Addon '{}' stop was cancelled", id);
  write_addon_state(options_.data_dir, id, false);
  log_info(kManagerTarget, stopped_line);
  return {};
}

// Runs on its own thread for one child until that child ends, leaves the state entry, or shutdown
// begins.
void AddonManager::watch_sidecar(std::string id, std::shared_ptr<SidecarChild> child) {
  platform::UniqueFd notice;
  {
    std::lock_guard lock(child->mutex);
    // Taken once under the lock, so the waits below need no lock and do not hold up a stop.
    notice = child->process.exit_notice();
  }
  while (!shutting_down_) {
    bool current = false;
    states_.read(id, [&](const AddonRuntimeState& s) { current = s.process == child; });
    if (!current) break;  // stopped, or replaced by the shutdown
    if (sidecar_ended(*child)) {
      settle_unasked_exit(id, child);
      break;
    }
    // Returns early when the process ends; otherwise the 250 ms limit bounds how long a stop or a
    // shutdown goes unnoticed.
    platform::await_exit_notice(notice, kWatchPause);
  }
  // The count drops last. Notifying under the mutex means a waiter cannot go on until this thread
  // is done with the manager's members.
  std::lock_guard lock(watchers_mutex_);
  --watchers_;
  watchers_done_.notify_all();
}

// Called by the watcher and by restart_exited_sidecar, possibly at once for the same child; the
// check inside the state write lets just one of them record the end.
void AddonManager::settle_unasked_exit(std::string_view id,
                                       const std::shared_ptr<SidecarChild>& child) {
  {
    std::lock_guard lock(child->mutex);
    if (child->process.pid() <= 0) return;
    // Unreaped, its group is still ours: what it left running would hold the port and keep
    // its output open.
    (void)platform::kill_process_tree(child->process.pid());
  }
  // This can wait up to 500 ms for output, so it is done before the state entry is held.
  const std::string last_line = child->output->last_line(kLastOutputWait);
  std::optional<platform::ProcessResult> ended;
  states_.write(id, [&](AddonRuntimeState& s) {
    if (s.process != child || !s.status.is(State::Running)) return;
    {
      // The child's lock is taken inside the state entry here, so code holding a child's lock must
      // not go on to reach for states_.
      std::lock_guard lock(child->mutex);
      ended = child->process.wait();  // it has ended: this only reaps it
    }
    // Before the new status shows: whoever sees the end finds its records gone too.
    drop_sidecar_records(options_.data_dir, id);
    s.process.reset();
    // Set for a clean exit as well, so a sidecar that ends with status 0 can also be restarted.
    s.exited_unasked = true;
    const bool clean = ended->signal == 0 && ended->exit_code == 0;
    // A signal takes precedence over the exit code. Signal 9 with no output gives "Sidecar exited
    // unexpectedly (signal 9)"; exit code 3 after the line "boom" gives "(exit status 3): boom".
    // Signal 0 with code 0 becomes Stopped instead of failed.
    const std::string how = ended->signal != 0 ? fmt::format("signal {}", ended->signal)
                                               : fmt::format("exit status {}", ended->exit_code);
    if (clean) {
      s.status = AddonStatus::of(State::Stopped);
    } else {
      s.status = AddonStatus::failed(
          last_line.empty() ? fmt::format("Sidecar exited unexpectedly ({})", how)
                            : fmt::format("Sidecar exited unexpectedly ({}): {}", how, last_line));
    }
    const auto line = fmt::format("[AddonManager] Addon '{}' exited unexpectedly ({})", id, how);
    clean ? log_warn(kManagerTarget, line) : log_error(kManagerTarget, line);
  });
}

// True only if this call brought the sidecar back; false covers a sidecar still running, one that
// was stopped on request, and a failed restart.
bool AddonManager::restart_exited_sidecar(std::string_view id) {
  // Callers that notice the same exit queue here. The second one finds the sidecar started by the
  // first running and returns false.
  std::lock_guard serial(restart_mutex_);
  std::shared_ptr<SidecarChild> running;
  states_.read(id, [&](const AddonRuntimeState& s) {
    if (s.status.is(State::Running)) running = s.process;
  });
  if (running) {
    if (!sidecar_ended(*running)) return false;
    // The watcher may not have got to this end yet, so it is settled here instead of waiting for
    // that thread.
    settle_unasked_exit(id, running);
  }
  bool exited = false;
  states_.read(id, [&](const AddonRuntimeState& s) { exited = s.exited_unasked; });
  if (!exited) return false;
  log_info(kManagerTarget,
           fmt::format("[AddonManager] Restarting addon '{}' after its unexpected exit", id));
  // The flag was read without holding the entry, so start_sidecar checks it again in its claim; a
  // stop in between wins.
  if (auto r = start_sidecar(id, StartCause::AfterUnaskedExit); !r) {
    log_warn(kManagerTarget,
             fmt::format("[AddonManager] Failed to restart addon '{}': {}", id, r.error()));
    return false;
  }
  return true;
}

// Starts the add-ons one after another, each waiting for its health check before the next. A
// failure is logged and does not keep the others from starting.
int AddonManager::resume_enabled_sidecars() {
  log_info(kManagerTarget, "[AddonManager] Checking for previously-enabled addons to resume...");
  int started = 0;
  for (const auto& entry : addon_catalog()) {
    if (entry.installation != AddonInstallation::PythonVenv) continue;
    // Comparing with true leaves out an add-on without a recorded choice as well as a disabled
    // one.
    if (read_addon_enabled(options_.data_dir, entry.id) != true) continue;
    if (!is_addon_installed(options_.data_dir, entry)) continue;
    log_info(kManagerTarget,
             fmt::format("[AddonManager] Resuming previously-enabled addon '{}'", entry.id));
    if (auto r = start_sidecar(entry.id); !r) {
      log_error(kManagerTarget,
                fmt::format("[AddonManager] Failed to resume addon '{}': {}", entry.id, r.error()));
    } else {
      ++started;
      log_info(kManagerTarget,
               fmt::format("[AddonManager] Successfully resumed addon '{}'", entry.id));
    }
  }
  // Verified apart from the loop and not included in the returned count.
  if (is_addon_installed(options_.data_dir, *find_catalog_entry(kLada))) {
    const auto verified = probe_lada_addon(lada::kProbeTimeout);
    log_info(kManagerTarget,
             fmt::format("[AddonManager] LADA startup verification finished with {}",
                         lada::fmt_lada_readiness_status(verified.status)));
  }
  log_info(kManagerTarget,
           fmt::format("[AddonManager] Addon resume complete ({} addon(s) started)", started));
  return started;
}

}  // namespace varnica::addons
