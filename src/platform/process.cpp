#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnica::platform {
namespace {

// Interval at which a timed wait looks at the child when the kernel offers no pidfd.
constexpr int kFallbackPollMs = 20;

std::string errno_text(int err) {
  return std::strerror(err);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// A pidfd becomes readable when the process ends, which lets one poll() wait for output
// and exit together. -1 when unavailable (old kernel or a sandbox refusing the call).
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Owns the spawn attribute and file-action objects for the duration of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      time_limit_(o.time_limit_) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    end_unwaited();
    pid_ = std::exchange(o.pid_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    time_limit_ = o.time_limit_;
  }
  return *this;
}

Process::~Process() {
  end_unwaited();
}

void Process::end_unwaited() {
  close_pipes();
  if (pid_ > 0) {
    (void)kill_process_tree(pid_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

void Process::close_pipes() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

Result<Process> Process::spawn(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options) {
  SpawnSetup setup;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
  };

  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto route = [&](OutputMode mode, int target, int(&fds)[2]) -> Result<void> {
    if (mode == OutputMode::Discard) {
      posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
      return ok();
    }
    // Close-on-exec keeps our end of the pipe out of the child and out of every other
    // child started concurrently by another thread.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::io("pipe: " + errno_text(errno));
    posix_spawn_file_actions_adddup2(&setup.actions, fds[1], target);
    return ok();
  };
  if (auto r = route(options.stdout_mode, STDOUT_FILENO, out_pipe); !r) {
    close_all();
    return r.error();
  }
  if (auto r = route(options.stderr_mode, STDERR_FILENO, err_pipe); !r) {
    close_all();
    return r.error();
  }

  // Own process group; default signal handling and an empty mask, whatever ours are.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (rc != 0) {
    close_all();
    return Error::io("Failed to start " + program + ": " + errno_text(rc));
  }
  Process p;
  p.pid_ = pid;
  p.stdout_fd_ = out_pipe[0];
  p.stderr_fd_ = err_pipe[0];
  p.time_limit_ = options.time_limit;
  return p;
}

ProcessResult Process::wait() {
  ProcessResult result;
  if (pid_ <= 0) return result;
  using clock = std::chrono::steady_clock;
  const auto deadline = time_limit_ ? std::optional(clock::now() + *time_limit_) : std::nullopt;
  const int pidfd = open_pidfd(pid_);
  bool exited = false;
  int status = 0;

  auto reap = [&](int flags) {
    int rc;
    do {
      rc = ::waitpid(pid_, &status, flags);
    } while (rc < 0 && errno == EINTR);
    if (rc == pid_ || (rc < 0 && errno == ECHILD)) exited = true;
  };
  // Reads whatever the ready pipes hold; closes a pipe at its end. False when nothing was ready.
  char buf[8192];
  auto read_ready = [&](int timeout_ms, bool with_pidfd) {
    pollfd fds[3];
    nfds_t n = 0;
    if (stdout_fd_ >= 0) fds[n++] = {stdout_fd_, POLLIN, 0};
    if (stderr_fd_ >= 0) fds[n++] = {stderr_fd_, POLLIN, 0};
    if (with_pidfd && pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
    const int ready = ::poll(fds, n, timeout_ms);
    if (ready <= 0) return false;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0 || fds[i].fd == pidfd) continue;
      const bool is_out = fds[i].fd == stdout_fd_;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (is_out ? result.stdout_bytes : result.stderr_bytes)
            .append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close_fd(is_out ? stdout_fd_ : stderr_fd_);
      }
    }
    return true;
  };

  while (true) {
    reap(WNOHANG);
    if (exited) {
      // The child is gone: take what it left in the pipes, but do not wait for a grandchild
      // that may still hold them open.
      while ((stdout_fd_ >= 0 || stderr_fd_ >= 0) && read_ready(0, false)) {
      }
      break;
    }
    int timeout = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now()).count();
      if (left <= 0) {
        (void)kill_process_tree(pid_);
        result.timed_out = true;
        reap(0);
        break;
      }
      timeout = static_cast<int>(left);
    }
    if (pidfd < 0) {
      if (stdout_fd_ < 0 && stderr_fd_ < 0 && !deadline) {
        reap(0);
        continue;
      }
      timeout = timeout < 0 ? kFallbackPollMs : std::min(timeout, kFallbackPollMs);
    }
    read_ready(timeout, true);
  }
  if (pidfd >= 0) ::close(pidfd);
  close_pipes();
  result.exit_code = result.timed_out ? -1 : decode_status(status);
  pid_ = -1;
  return result;
}

Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  auto child = VARNICA_TRY(Process::spawn(program, args, options));
  return child.wait();
}

Result<void> kill_process_tree(int pid) {
  if (pid <= 0) return Error::other("Invalid process id " + std::to_string(pid));
  const bool group = ::kill(-pid, SIGKILL) == 0;
  const bool single = ::kill(pid, SIGKILL) == 0;
  if (group || single) return ok();
  return Error::io("Failed to kill process " + std::to_string(pid) + ": " + errno_text(errno));
}

}  // namespace varnica::platform
