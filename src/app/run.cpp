#include "app/run.hpp"

#include "addons/manager.hpp"
#include "app/setup.hpp"
#include "app/state.hpp"
#include "core/log.hpp"
#include "playback/svp_snapshot.hpp"
#include "services/transcode/manager.hpp"
#include "shell/headless_shell.hpp"
#include "shell/single_instance.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace varnica::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "varnica_lib";

[[noreturn]] void end_process(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "fatal: %s\n", text.c_str());
  end_process(1);
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "\"" : ", \"") + a + "\"";
  return "[" + out + "]";
}

// Until the desktop shell takes later launches over (raising the window, opening a handed
// media file), the running instance records them.
void on_second_instance(shell::Launch launch) {
  log_info(kLogTarget, fmt::format("[SingleInstance] A later launch was handed over: args {} in {}",
                                   joined(launch.args), launch.working_dir.string()));
}

}  // namespace

void run_app(int argc, char** argv) {
  // Writes to a closed socket or pipe must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto svp = playback::create_svp_snapshot_store();
  if (!svp) fatal(svp.error().message);

  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // Only the headless shell exists so far, so --headless and a missing display both lead here.
  shell::HeadlessShell::Options options;
  options.windows = {std::string(shell::kMainWindowLabel)};
  shell::HeadlessShell shell(std::move(options));

  std::unique_ptr<shell::SingleInstance> single_instance;
  if (!shell::single_instance_disabled()) {
    std::error_code ec;
    const shell::Launch self{args, fs::current_path(ec)};
    auto claimed = shell::SingleInstance::claim(
        self, [&shell](std::function<void()> task) { shell.post(std::move(task)); },
        on_second_instance, {});
    if (!claimed) fatal(claimed.error().message);
    if (!*claimed) end_process(0);  // handed over to the running instance
    single_instance = std::move(*claimed);
  }

  const int code = shell.run([svp = *svp](shell::Shell& s) { return setup_app(s, svp); });
  // The process ends without destructors, so what must not outlive it is ended here.
  // Sidecars are killed and marked "stopped"; their state.json stays, so the next start
  // resumes them.
  if (auto state = shell.state<AppState>()) {
    state->transcodes->shutdown();
    state->addons->shutdown();
    // The log's writes are safe either way; a checkpointed file is whole on its own.
    state->libraries.checkpoint_all();
  }
  end_process(code);
}

}  // namespace varnica::app
