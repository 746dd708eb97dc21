#include "shell/headless_shell.hpp"

#include <boost/asio/post.hpp>

#include <csignal>
#include <cstdlib>

namespace varnica::shell {
namespace {

namespace fs = std::filesystem;

class HeadlessWindow final : public Window {
 public:
  explicit HeadlessWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

 private:
  std::string label_;
};

}  // namespace

fs::path default_log_dir() {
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
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (!ec) exit(0);
  });
}

void HeadlessShell::exit(int code) {
  boost::asio::post(loop_, [this, code] {
    exit_code_ = code;
    work_.reset();
    loop_.stop();
  });
}

void HeadlessShell::post(std::function<void()> task) {
  boost::asio::post(loop_, std::move(task));
}

std::shared_ptr<Window> HeadlessShell::get_window(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

Result<void> HeadlessShell::set_tray(TrayModel tray) {
  std::lock_guard lock(tray_mutex_);
  tray_ = std::move(tray);
  return ok();
}

std::optional<TrayModel> HeadlessShell::tray() const {
  std::lock_guard lock(tray_mutex_);
  return tray_;
}

int HeadlessShell::run_loop() {
  loop_.run();
  return exit_code_;
}

}  // namespace varnica::shell
