/*
 * Runs posted tasks on an io_context and keeps the windows, the tray and the emitted events as
 * plain data. The work guard holds the loop open while it is idle; exit drops the guard and stops
 * the loop. SIGINT and SIGTERM are handled on the same loop and end it unless refuse_exit objects.
 * Each window has its own lock, while the tray and the events share model_mutex_.
 */
#include "shell/headless_shell.hpp"

#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdlib>

namespace varnica::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNeedsWindow = " needs the desktop window; the program runs headless";

}  // namespace

Result<void> HeadlessWindow::show() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  return ok();
}
Result<void> HeadlessWindow::hide() {
  std::lock_guard lock(mutex_);
  visible_ = false;
  focused_ = false;
  return ok();
}
Result<void> HeadlessWindow::set_focus() {
  std::lock_guard lock(mutex_);
  // A hidden window cannot take the focus, and show does not give it back: after hide and show,
  // `focused_` stays false until set_focus is called.
  focused_ = visible_;
  return ok();
}
Result<void> HeadlessWindow::eval(std::string script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
  return ok();
}
bool HeadlessWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
bool HeadlessWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}
std::vector<std::string> HeadlessWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

fs::path default_log_dir() {
  // An empty variable counts as unset and falls through to the next choice.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    return fs::path(state) / "varnica" / "logs";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::path(home) / ".local" / "state" / "varnica" / "logs";
  }
  return "logs";
}

HeadlessShell::HeadlessShell(Options options)
    : Shell(options.runtime),
      log_dir_(std::move(options.log_dir)),
      work_(boost::asio::make_work_guard(loop_)),
      signals_(loop_, SIGINT, SIGTERM) {
  for (auto& label : options.windows) {
    windows_.push_back(std::make_shared<HeadlessWindow>(std::move(label)));
  }
  wait_for_signal();
}

void HeadlessShell::wait_for_signal() {
  // One async_wait delivers one signal, so the handler arms the next wait itself; otherwise a
  // second signal after a refusal would go unanswered. An error, such as a cancelled wait, ends
  // the chain.
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    request_exit();
    wait_for_signal();
  });
}

void HeadlessShell::request_exit() {
  // Posted so that refuse_exit is asked on the loop, whichever thread calls.
  post([this] {
    if (!refuse_exit()) exit(0);
  });
}

Result<void> HeadlessShell::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(model_mutex_);
  emitted_.push_back({std::string(event), std::move(payload_json)});
  return ok();
}

std::vector<EmittedEvent> HeadlessShell::emitted() const {
  std::lock_guard lock(model_mutex_);
  return emitted_;
}

Result<void> HeadlessShell::write_clipboard_image(std::uint32_t, std::uint32_t,
                                                  std::vector<std::uint8_t>) {
  return Error::other(std::string("The clipboard") + kNeedsWindow);
}

void HeadlessShell::pick_file(FileFilter, std::function<void(FileChoice)> done) {
  // The answer is posted, never given inside the call, so `done` runs on the loop as a later task.
  post([done = std::move(done)] {
    done(FileChoice(Error::other(std::string("The file dialog") + kNeedsWindow)));
  });
}

void HeadlessShell::exit(int code) {
  boost::asio::post(loop_, [this, code] {
    // Stored before the stop, so run_loop reads it afterwards. Tasks still queued behind this one
    // are not run.
    exit_code_ = code;
    work_.reset();
    loop_.stop();
  });
}

void HeadlessShell::post(std::function<void()> task) {
  boost::asio::post(loop_, std::move(task));
}

std::shared_ptr<Window> HeadlessShell::get_window(std::string_view label) const {
  // Needs no lock, because the list is filled in the constructor and not changed afterwards.
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

Result<void> HeadlessShell::set_tray(TrayModel tray) {
  std::lock_guard lock(model_mutex_);
  tray_ = std::move(tray);
  return ok();
}

std::optional<TrayModel> HeadlessShell::tray() const {
  std::lock_guard lock(model_mutex_);
  return tray_;
}

int HeadlessShell::run_loop() {
  loop_.run();
  return exit_code_;
}

}  // namespace varnica::shell
