// The headless shell: no window on screen, no tray icon, an event loop on the main thread that
// runs posted tasks until exit() or SIGINT/SIGTERM. Used with --headless, where no display is
// available, and by every test. Its windows and tray are models that tests can inspect.
// Thread rules as in shell.hpp.
#pragma once
#include "core/runtime.hpp"
#include "shell/shell.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <optional>

namespace varnica::shell {

// $XDG_STATE_HOME/varnica/logs, else ~/.local/state/varnica/logs, else "logs" in the working
// folder.
std::filesystem::path default_log_dir();

class HeadlessShell final : public Shell {
 public:
  struct Options {
    std::vector<std::string> windows;  // the labels of the declared windows
    std::filesystem::path log_dir = default_log_dir();
    RuntimeOptions runtime;
  };
  explicit HeadlessShell(Options options);

  void exit(int code) override;
  void post(std::function<void()> task) override;
  std::shared_ptr<Window> get_window(std::string_view label) const override;
  Result<void> set_tray(TrayModel tray) override;
  std::filesystem::path log_dir() const override { return log_dir_; }

  // The tray as last built, or nothing.
  std::optional<TrayModel> tray() const;

 protected:
  int run_loop() override;

 private:
  std::vector<std::shared_ptr<Window>> windows_;
  std::filesystem::path log_dir_;
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // Made with the shell so that a signal during set-up is kept until the loop runs.
  boost::asio::signal_set signals_;
  std::atomic<int> exit_code_{0};
  mutable std::mutex tray_mutex_;
  std::optional<TrayModel> tray_;
};

}  // namespace varnica::shell
