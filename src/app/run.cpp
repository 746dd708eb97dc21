#include "app/run.hpp"

#include "addons/manager.hpp"
#include "app/command_line.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "core/errno_text.hpp"
#include "core/log.hpp"
#include "platform/folder_case.hpp"
#include "playback/svp_snapshot.hpp"
#include "services/transcode/manager.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/headless_shell.hpp"
#include "shell/lifecycle.hpp"
#include "shell/single_instance.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "varnica_lib";

constexpr const char* kUsage =
    "Usage: varnica [OPTIONS] [MEDIA_FILE]\n"
    "\n"
    "Runs the Varnica media library: its HTTP server and web interface, in a window of its\n"
    "own with a tray icon when a display is available, else headless. MEDIA_FILE (a video or\n"
    "picture) opens in the window's player; given to a second launch, it is handed to the\n"
    "instance already running.\n"
    "\n"
    "Options:\n"
    "  --headless    run without a window or tray icon\n"
    "  --svp         play MEDIA_FILE with SVP frame interpolation\n"
    "  --mute        start MEDIA_FILE muted\n"
    "  --automation  let a WebDriver client (WebKitWebDriver) drive the window, for tests\n"
    "  -h, --help    print this help and exit\n"
    "\n"
    "Environment:\n"
    "  VARNICA_PORT                       the HTTP port (default 8790)\n"
    "  VARNICA_PORTABLE_DATA              the data directory (default\n"
    "                                     $XDG_DATA_HOME/.varnica, else ~/.local/share/.varnica)\n"
    "  VARNICA_DISABLE_SINGLE_INSTANCE=1  let several instances run at once\n"
    "  VARNICA_TASK_QUEUE_WORKERS         the number of background task workers\n"
    "  DISPLAY, WAYLAND_DISPLAY           the display the window opens on\n"
    "  XDG_CONFIG_HOME, XDG_STATE_HOME,   where the protection key and window state, the\n"
    "  XDG_RUNTIME_DIR                    logs, and the instance lock are kept\n";

[[noreturn]] void end_process(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "fatal: %s\n", text.c_str());
  end_process(1);
}

bool has_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Set by a restart for the run it starts: the process id of the run that is ending.
constexpr const char* kRestartAfterVariable = "VARNICA_RESTART_AFTER";

struct Options {
  bool headless = false;
  bool help = false;
  bool automation = false;
  std::vector<std::string> unknown;
};

// Options are the arguments that begin with "-"; the rest is the media file's business. An
// option this program does not know is skipped (a file manager or launcher may add its own).
Options read_options(const std::vector<std::string>& args) {
  Options o;
  for (const auto& a : args) {
    if (a.empty() || a.front() != '-') continue;
    if (a == "--headless")
      o.headless = true;
    else if (a == "--help" || a == "-h")
      o.help = true;
    else if (a == "--automation")
      o.automation = true;
    else if (!has_flag({a}, "--svp") && !has_flag({a}, "--mute"))
      o.unknown.push_back(a);
  }
  return o;
}

// A run started by a restart waits until the run before it has ended, so the instance lock,
// the port and the sockets are free; it is not held back for longer than a minute.
void wait_for_previous_run() {
  const char* value = std::getenv(kRestartAfterVariable);
  if (!value) return;
  const std::string text = value;
  ::unsetenv(kRestartAfterVariable);
  char* end = nullptr;
  const long pid = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || pid <= 0) return;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return;  // already gone
  pollfd ended{fd, POLLIN, 0};
  while (::poll(&ended, 1, 60'000) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

// Starts the program again with the same arguments, as a new process that waits for this one.
void start_next_run(char** argv) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) fatal("Cannot restart: " + ec.message());
  std::string after = kRestartAfterVariable;
  after += '=';
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(after)) env.push_back(*e);
  after += std::to_string(::getpid());
  env.push_back(const_cast<char*>(after.c_str()));
  env.push_back(nullptr);
  // The next run inherits no descriptor of ours beyond the standard three: our listening
  // socket would keep its port bound.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t child = 0;
  const int failed = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed) fatal("Cannot restart: " + errno_text(failed));
}

// The desktop shell when asked for and possible; else the headless one, saying why.
std::unique_ptr<shell::Shell> make_shell(const Options& given) {
  std::string why = "--headless was given";
  if (!given.headless) {
    if (!has_value("DISPLAY") && !has_value("WAYLAND_DISPLAY")) {
      why = "neither DISPLAY nor WAYLAND_DISPLAY is set";
    } else {
      auto desktop = shell::load_desktop_shell({shell::default_log_dir(), {}, given.automation});
      if (desktop) return std::move(*desktop);
      why = desktop.error().message;
    }
  }
  log_info(kLogTarget, "[Startup] Running headless: " + why);
  shell::HeadlessShell::Options options;
  options.windows = {std::string(shell::kMainWindowLabel)};
  return std::make_unique<shell::HeadlessShell>(std::move(options));
}

}  // namespace

void run_app(int argc, char** argv) {
  // Writes to a closed socket or pipe must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A tag-file import locks every directory database of a library at once (up to 1,000, each
  // several descriptors), past the usual soft limit of 1,024.
  if (auto raised = platform::raise_open_file_limit(); !raised) {
    log_warn(kLogTarget, "[Startup] Could not raise the open-file limit: " + raised.error());
  }

  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const Options options = read_options(args);
  if (options.help) {
    std::fputs(kUsage, stdout);
    end_process(0);
  }
  for (const auto& unknown : options.unknown)
    log_warn(kLogTarget, "[Startup] Ignoring unknown option '" + unknown + "'");
  wait_for_previous_run();

  auto svp = playback::create_svp_snapshot_store();
  if (!svp) fatal(svp.error().message);

  // A later launch is handed over before any window exists; what it hands waits until the
  // shell is made.
  std::promise<shell::Shell*> made;
  std::shared_future<shell::Shell*> shell_ready = made.get_future().share();
  std::unique_ptr<shell::SingleInstance> single_instance;
  if (!shell::single_instance_disabled()) {
    std::error_code ec;
    const shell::Launch self{args, fs::current_path(ec)};
    auto claimed = shell::SingleInstance::claim(
        self,
        [shell_ready](std::function<void()> task) { shell_ready.get()->post(std::move(task)); },
        [shell_ready](shell::Launch launch) {
          shell::handle_second_instance(*shell_ready.get(), std::move(launch));
        },
        {});
    if (!claimed) fatal(claimed.error().message);
    if (!*claimed) end_process(0);  // handed over to the running instance
    single_instance = std::move(*claimed);
  }

  std::unique_ptr<shell::Shell> shell = make_shell(options);
  made.set_value(shell.get());
  const int code =
      shell->run([svp = *svp, &args](shell::Shell& s) { return setup_app(s, svp, args); });
  // The process ends without destructors, so what must not outlive it is ended here.
  // Sidecars are killed and marked "stopped"; their state.json stays, so the next start
  // resumes them.
  if (auto state = shell->state<AppState>()) {
    state->transcodes->shutdown();
    state->addons->shutdown();
    // The log's writes are safe either way; a checkpointed file is whole on its own.
    state->libraries.checkpoint_all();
  }
  if (const auto restart = shell->state<shell::RestartFlag>(); restart && restart->value) {
    // The stop phase has closed the listener; the lock goes too, so the new run claims it.
    single_instance.reset();
    log_info(kLogTarget, "[Shutdown] Restarting with the same arguments");
    start_next_run(argv);
  }
  end_process(code);
}

}  // namespace varnica::app
