// The headless shell: no window on screen, no tray icon, an event loop on the main thread that
// runs posted tasks until exit() or SIGINT/SIGTERM. Used with --headless, where no display is
// available, and by every test. Its windows, tray and emitted events are models that tests can
// inspect; the clipboard and the file dialog answer that they need the window.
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

// A window model: whether it is shown and the scripts evaluated in its (absent) page.
class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> unminimize() override { return ok(); }
  Result<void> set_focus() override;
  Result<void> eval(std::string script) override;
  Result<void> save_state() override { return ok(); }

  bool visible() const;
  bool focused() const;
  std::vector<std::string> scripts() const;

 private:
  std::string label_;
  mutable std::mutex mutex_;
  bool visible_ = true;
  bool focused_ = true;
  std::vector<std::string> scripts_;
};

struct EmittedEvent {
  std::string event;
  std::string payload_json;
};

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
  Result<void> emit(std::string_view event, std::string payload_json) override;
  Result<void> write_clipboard_image(std::uint32_t width, std::uint32_t height,
                                     std::vector<std::uint8_t> rgba) override;
  void pick_file(FileFilter filter, std::function<void(FileChoice)> done) override;

  // The tray as last built, or nothing.
  std::optional<TrayModel> tray() const;
  // Every event emitted so far, in order.
  std::vector<EmittedEvent> emitted() const;
  // Asks to end the loop as SIGTERM does: the program may refuse.
  void request_exit();

 protected:
  int run_loop() override;

 private:
  void wait_for_signal();

  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::filesystem::path log_dir_;
  boost::asio::io_context loop_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // Made with the shell so that a signal during set-up is kept until the loop runs.
  boost::asio::signal_set signals_;
  std::atomic<int> exit_code_{0};
  mutable std::mutex model_mutex_;
  std::optional<TrayModel> tray_;
  std::vector<EmittedEvent> emitted_;
};

}  // namespace varnica::shell
