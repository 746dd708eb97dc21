/*
 * Starts a child process with its standard output on a pipe and turns what it writes into lines.
 * The waiting methods all read through read_available(), which fills lines_ and keeps an
 * unfinished line in pending_. running() and wait() share ended_ and status_, because a child can
 * be reaped only once. The free functions find ports for such runs and look up processes in /proc.
 */
#include "support/program_run.hpp"

#include <fstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>

extern char** environ;

namespace varnica::test {
namespace {

// In read_more() this limits one silence, and output starts it afresh; in wait_until() it limits
// the whole wait.
constexpr int kQuietLimitMs = 60'000;

}  // namespace

std::filesystem::path program_path() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "varnica";
}

EnvList isolated_env(const std::filesystem::path& home, const std::filesystem::path& data,
                     std::uint16_t port) {
  return {
      {"VARNICA_PORTABLE_DATA", data.string()},
      {"VARNICA_PORT", std::to_string(port)},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      // Never the user's display: without one the program runs headless.
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
  };
}

namespace {

// Whether `call` (connect or bind) succeeds for a fresh TCP socket on that address and port.
template <typename Call>
bool socket_call_succeeds(std::uint32_t address, std::uint16_t port, Call call) {
  // `address` and `port` come in host byte order. The socket is closed again at once, so a
  // successful bind only shows that the port was free at that moment.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  const bool ok = fd >= 0 && call(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The low end of the range the kernel hands out to outgoing connections and to port 0.
int ephemeral_low_end() {
  // If the file cannot be read, the result is 0 and free_loopback_port() lets the kernel choose.
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  range >> low;
  return low;
}

}  // namespace

bool accepts_connections(std::uint16_t port) {
  return socket_call_succeeds(INADDR_LOOPBACK, port, ::connect);
}

std::uint16_t free_loopback_port() {
  // A port the kernel picked could be handed out again, between the check and the program's
  // bind, as the local end of another test's outgoing connection; a port below that range is
  // only ever taken by a listener.
  const int low = ephemeral_low_end();
  if (low > 4096) {
    std::random_device seed;
    // With a low end of 32768 this picks from 16384 to 32767. The random choice makes it unlikely
    // that test processes running side by side try the same port.
    std::uniform_int_distribution<int> pick(std::max(1024, low - 16384), low - 1);
    for (int tries = 0; tries < 200; ++tries) {
      const auto port = static_cast<std::uint16_t>(pick(seed));
      // Binding to every address also rejects a port that is taken on only one of them.
      if (socket_call_succeeds(INADDR_ANY, port, ::bind)) return port;
    }
  }
  // Port 0 asks the kernel for a free port, and getsockname() tells which one it gave.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

ProgramRun::ProgramRun(std::vector<std::string> args, const EnvList& env)
    : ProgramRun(program_path(), std::move(args), env) {}

ProgramRun::ProgramRun(const std::filesystem::path& path, std::vector<std::string> args,
                       const EnvList& env) {
  // Keyed by name, so a value from `env` replaces the inherited one instead of standing beside it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // Only the first '=' separates; a value may contain more of them.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) vars[name] = value;
  std::vector<std::string> env_text;
  for (const auto& [name, value] : vars) env_text.push_back(name + "=" + value);
  // These pointers lead into the strings of env_text, which must not change before posix_spawn()
  // returns. The same holds for argv and args.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string program = path.string();
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child, while the copy made by dup2 as its
  // standard output stays open. With the parent's write end closed as well, the output ends once
  // no process holds that copy.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  // posix_spawn() returns the error number itself, so the message below uses rc, not errno.
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
  // The destructor does not run when a constructor throws, so the read end is closed here.
  if (rc != 0) {
    ::close(out_fd_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
}

ProgramRun::~ProgramRun() {
  // Once reaped, the process id may belong to another process, so only a child not yet waited for
  // is killed. The waitpid() keeps it from staying behind as a zombie.
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Waits for output and does one read; false means that the output has ended.
bool ProgramRun::read_more() {
  pollfd pfd{out_fd_, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, kQuietLimitMs);
  if (ready <= 0) throw std::runtime_error("the program wrote nothing for a minute" + last_lines());
  return read_available();
}

std::string ProgramRun::last_lines() const {
  std::string text = "; the last lines of output:";
  // At most the last 20 lines: with 50 lines read, it starts at index 30.
  for (std::size_t i = lines_.size() > 20 ? lines_.size() - 20 : 0; i < lines_.size(); ++i)
    text += "\n  " + lines_[i];
  return text;
}

// A zero timeout makes poll() answer at once, so the loop stops when the pipe is empty or has
// ended.
void ProgramRun::drain() {
  for (pollfd pfd{out_fd_, POLLIN, 0}; ::poll(&pfd, 1, 0) > 0 && read_available();) {
  }
}

bool ProgramRun::read_available() {
  char buf[4096];
  const ssize_t n = ::read(out_fd_, buf, sizeof buf);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<std::size_t>(n));
  // A read may stop in the middle of a line: "ab\ncd" adds the line "ab" and leaves "cd" in
  // pending_ until its newline comes.
  for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
    lines_.push_back(pending_.substr(0, nl));
    pending_.erase(0, nl + 1);
  }
  return true;
}

void ProgramRun::wait_until(std::string_view what, const std::function<bool()>& done,
                            const std::function<std::string()>& seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQuietLimitMs);
  // The state is tested before the deadline, so one reached during the last pause still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string text = "no " + std::string(what) + " within a minute";
      if (seen) text += "; last seen: " + seen();
      throw std::runtime_error(text + last_lines());
    }
    // A short wait on the output between tries leaves the machine to the program; an
    // output that has ended answers at once, so the pause is kept then too.
    pollfd pfd{out_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 10) > 0 && !read_available())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ProgramRun::wait_for_line(std::string_view needle) {
  return wait_for_line_of({needle});
}

std::string ProgramRun::wait_for_line_of(std::initializer_list<std::string_view> needles) {
  // The search starts at the first line ever read, so a line that arrived before the call also
  // matches, and the same needle finds the same line again. The index then moves on, so no line is
  // searched twice within a call.
  std::size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      for (const auto needle : needles)
        if (lines_[checked].find(needle) != std::string::npos) return lines_[checked];
    }
    if (!read_more()) {
      throw std::runtime_error("the program's output ended without \"" +
                               std::string(*needles.begin()) + "\"");
    }
  }
}

void ProgramRun::wait_for_listening(std::uint16_t port) {
  const std::string listening = "[Server] Listening on 127.0.0.1:" + std::to_string(port);
  // Waiting for either line lets a failed start end the wait at once instead of after a minute of
  // silence.
  const std::string line = wait_for_line_of({listening, " server error: "});
  if (line.find(listening) == std::string::npos)
    throw std::runtime_error("the server did not listen on " + std::to_string(port) + ": " + line);
}

void ProgramRun::send_signal(int sig) const {
  ::kill(pid_, sig);
}

bool ProgramRun::running() {
  // WNOHANG returns at once. When it does reap the child, status_ keeps the result for a later
  // wait().
  if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

int ProgramRun::wait() {
  // Skipped when running() has already reaped the child; otherwise repeated when a signal
  // interrupts it.
  while (!ended_ && ::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
  const int status = status_;
  // Collect what is left of the output.
  try {
    // Reads to the end of the output. If another process still holds the pipe open, read_more()
    // throws after a quiet minute, and the lines read so far are kept.
    while (read_more()) {
    }
  } catch (const std::runtime_error&) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program ended by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(status);
}

bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, name, state;
  return !(stat >> skip >> name >> state) || state == "Z";
}

bool process_ends(int pid) {
  for (int i = 0; i < 1000; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int processes_mentioning(const std::string& text) {
  int n = 0;
  std::error_code ec;
  // The increment reports an error through `ec` instead of throwing, which ends the loop with the
  // count so far.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    // A process may end while it is read (the read then fails with ESRCH): it counts as gone.
    const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    // Entries of /proc that are not processes mostly have no such file and are skipped here.
    if (fd < 0) continue;
    std::string cmd;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) cmd.append(chunk, std::size_t(got));
    ::close(fd);
    // Arguments in cmdline are separated by NUL bytes, so `text` matches within one argument, not
    // across two joined by a space.
    if (got == 0 && cmd.find(text) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace varnica::test
