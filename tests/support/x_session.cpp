#include "support/x_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace varnica::test {
namespace {

// Starts `argv` with `extra` added to the environment and its standard output on `out_fd`
// (when not -1); gives the pid.
pid_t spawn(const std::vector<std::string>& argv, const EnvList& extra, int out_fd,
            const std::string& err_file = "") {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced |= entry.starts_with(k + "=");
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (!err_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// Reads from `fd` until a newline (or the end) and gives the line.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// Whether child `pid` has ended; reaps it when it has.
bool ended(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

std::string text_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

XSession::XSession() {
  try {
    start();
  } catch (...) {
    // A half-started session ends what it started: a server left running kept the test's
    // output open, and CTest waited for it until its limit.
    stop();
    throw;
  }
}

void XSession::start() {
  // -displayfd writes the display number on fd 3 once the server accepts connections.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  const std::string xvfb_log = (dir_.path() / "xvfb.log").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, xvfb_log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // -noreset: by default the server resets whenever its last client leaves, and a window
  // manager connecting in that moment was refused ("Failed to open the display"), between
  // two of the readiness polls below.
  const char* xvfb[] = {"Xvfb",         "-displayfd", "3",   "-screen",  "0",
                        "1600x1000x24", "-nolisten",  "tcp", "-noreset", nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(xvfb), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(rc));
  children_.push_back(pid);
  const std::string number = read_line(fds[0]);
  ::close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb gave no display number: " + text_of(xvfb_log));
  display_ = ":" + number;

  // The session bus activates no services: the accessibility bus it started for the window
  // outlived the session (its launcher leaves the bus's process tree) and put its socket
  // below the shared home folder, where the buses of tests running side by side met.
  const auto bus_config = dir_.write("session.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + dir_.path().string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
  int bus_fds[2];
  if (::pipe2(bus_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  children_.push_back(spawn(
      {"dbus-daemon", "--config-file=" + bus_config.string(), "--nofork", "--print-address=1"}, {},
      bus_fds[1]));
  ::close(bus_fds[1]);
  bus_ = read_line(bus_fds[0]);
  ::close(bus_fds[0]);
  if (bus_.empty()) throw std::runtime_error("dbus-daemon gave no address");

  const std::string openbox_log = (dir_.path() / "openbox.log").string();
  const pid_t openbox = spawn({"openbox"}, env(), -1, openbox_log);
  children_.push_back(openbox);
  // A window mapped before the window manager runs is closed and searched for differently;
  // the session is ready once openbox answers as the display's manager.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (run({"wmctrl", "-m"}).first != 0) {
    if (ended(openbox)) {
      children_.pop_back();
      throw std::runtime_error("openbox ended before it managed display " + display_ + ": " +
                               text_of(openbox_log));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("openbox did not manage display " + display_ + " within a minute");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

XSession::~XSession() {
  stop();
}

void XSession::stop() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    ::kill(*it, SIGTERM);
    ::waitpid(*it, nullptr, 0);
  }
  children_.clear();
}

EnvList XSession::env() const {
  return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_}, {"WAYLAND_DISPLAY", ""}};
}

std::pair<int, std::string> XSession::run(const std::vector<std::string>& command) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn(command, env(), fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace varnica::test
