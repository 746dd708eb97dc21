#include "platform/process.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include "core/errno_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace varnica::platform {
namespace {

// Interval at which a timed wait looks at the child when the kernel offers no pidfd.
constexpr int kFallbackPollMs = 20;
// The child's status when it could not exec; the reason travels through the error pipe.
constexpr int kExecFailedStatus = 127;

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

// Waits on `fds` for up to `limit` (clamped to poll's range), resumed after a signal; poll's
// answer.
int poll_for(pollfd* fds, nfds_t n, std::chrono::milliseconds limit) {
  const int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      limit.count(), 0, std::numeric_limits<int>::max()));
  int rc;
  do {
    rc = ::poll(fds, n, timeout);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Whether `pid` is a child of ours that nobody has reaped; `exited` tells whether it ended.
bool unreaped_child(int pid, bool* exited = nullptr) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc != 0) return false;
  if (exited) *exited = info.si_pid == pid;
  return true;
}

void reap(int pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const auto& o) { return o.first == name; });
    if (!replaced) env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const auto& name = overrides[i].first;
    const bool later = std::any_of(overrides.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   overrides.end(), [&](const auto& o) { return o.first == name; });
    if (!later) env.push_back(name + "=" + overrides[i].second);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// What the child needs, prepared before it starts: it runs in our memory until its exec, so
// it makes only async-signal-safe calls and changes nothing of ours.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: ours
  int stdio[3] = {-1, -1, -1};
  int error_fd = -1;  // close-on-exec; receives errno when the exec fails
  pid_t parent = 0;
  int max_fd = 1024;  // the descriptor limit, for kernels without close_range
};

[[noreturn]] void exec_child(const ChildSetup& s) {
  // Killed when the spawner thread ends, which is when the program ends. Should the program
  // have ended before this call, we were already handed to another parent: leave.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != s.parent) _exit(kExecFailedStatus);
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    if (s.stdio[target] == target) {
      ::fcntl(target, F_SETFD, 0);
    } else if (::dup2(s.stdio[target], target) < 0) {
      break;
    }
  }
  // Nothing else of ours reaches the child: a listening socket or a database file it kept
  // would outlive us and hold the port or the file after we end.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < s.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  int err = 0;
  if (s.cwd && ::chdir(s.cwd) != 0) {
    err = errno;
  } else {
    ::execve(s.path, s.argv, s.envp);
    err = errno;
  }
  (void)!::write(s.error_fd, &err, sizeof err);
  _exit(kExecFailedStatus);
}

// The one thread that starts every child: a child's parent-death signal fires when the
// thread that forked it ends, so that thread lives as long as the program. It is never
// joined or destroyed; it ends with the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }

  // Runs `job` on the spawner thread and waits for it; the job is handed the top of the
  // stack its child runs on (one child starts at a time).
  void run(const std::function<void(char*)>& job) {
    std::unique_lock lock(mutex_);
    bool done = false;
    jobs_.push_back([&] {
      job(child_stack_.get() + kChildStackBytes);
      std::lock_guard inner(mutex_);
      done = true;
      done_.notify_all();
    });
    ready_.notify_one();
    done_.wait(lock, [&] { return done; });
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // No signal handler of ours runs here; children reset their mask before exec.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  // Enough for exec_child's few calls; new[] gives the 16-byte alignment a stack needs.
  static constexpr std::size_t kChildStackBytes = 64 * 1024;
  std::unique_ptr<char[]> child_stack_ = std::make_unique<char[]>(kChildStackBytes);
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<std::function<void()>> jobs_;
};

int child_entry(void* setup) {
  exec_child(*static_cast<const ChildSetup*>(setup));
}

// Starts the child on the spawner thread and execs; the child's pid, or the errno that
// stopped it. The child shares our memory, on a stack of its own, until its exec, while the
// spawner thread waits (CLONE_VM | CLONE_VFORK): a fork would copy the page tables of the
// whole program and turn every page it writes meanwhile copy-on-write, which made a spawn
// from a grown program cost tens of milliseconds.
Result<pid_t> fork_exec(ChildSetup& setup, const std::string& program) {
  int error_pipe[2] = {-1, -1};
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return Error::io("pipe: " + errno_text(errno));
  setup.error_fd = error_pipe[1];
  setup.parent = ::getpid();
  if (const long limit = ::sysconf(_SC_OPEN_MAX); limit > 0)
    setup.max_fd = static_cast<int>(std::min<long>(limit, std::numeric_limits<int>::max()));
  pid_t pid = -1;
  int fork_errno = 0;
  Spawner::instance().run([&](char* stack_top) {
    pid = ::clone(child_entry, stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    if (pid < 0) fork_errno = errno;
  });
  close_fd(error_pipe[1]);
  if (pid < 0) {
    close_fd(error_pipe[0]);
    return Error::io("Failed to start " + program + ": " + errno_text(fork_errno));
  }
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(error_pipe[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(error_pipe[0]);
  if (got > 0) {
    int status = 0;
    reap(pid, &status);
    return Error::io("Failed to start " + program + ": " + errno_text(child_errno));
  }
  return pid;
}

}  // namespace

std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    std::string dir = dirs.substr(start, end - start);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      limits_(std::move(o.limits_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    terminate();
    pid_ = std::exchange(o.pid_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    limits_ = std::move(o.limits_);
  }
  return *this;
}

Process::~Process() {
  terminate();
}

void Process::terminate() {
  close_pipes();
  if (pid_ > 0) {
    (void)kill_process_tree(pid_);
    int status = 0;
    reap(pid_, &status);
    pid_ = -1;
  }
}

UniqueFd Process::exit_notice() const {
  return UniqueFd(pid_ > 0 ? open_pidfd(pid_) : -1);
}

bool await_exit_notice(const UniqueFd& notice, std::chrono::milliseconds limit) {
  if (notice.fd < 0) {
    std::this_thread::sleep_for(limit);
    return false;
  }
  pollfd fd{notice.fd, POLLIN, 0};
  return poll_for(&fd, 1, limit) > 0;
}

bool Process::has_exited() const {
  bool exited = false;
  return pid_ <= 0 || !unreaped_child(pid_, &exited) || exited;
}

void Process::close_pipes() {
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

Result<Process> Process::spawn(const std::string& program, const std::vector<std::string>& args,
                               const ProcessOptions& options) {
  const auto path = find_program(program);
  if (!path) return Error::io("Failed to start " + program + ": " + errno_text(ENOENT));
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&null_in, &null_out, &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) {
      close_fd(*fd);
    }
  };
  if (null_in < 0 || null_out < 0) {
    const int err = errno;
    close_all();
    return Error::io("/dev/null: " + errno_text(err));
  }
  // Close-on-exec keeps our end of each pipe out of this child and every other child.
  auto route = [&](OutputMode mode, int(&fds)[2]) -> Result<int> {
    if (mode == OutputMode::Discard) return null_out;
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error::io("pipe: " + errno_text(errno));
    return fds[1];
  };
  auto out_target = route(options.stdout_mode, out_pipe);
  auto err_target = out_target ? route(options.stderr_mode, err_pipe) : out_target;
  if (!err_target) {
    close_all();
    return err_target.error();
  }

  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  auto env_texts = child_environment(options.environment);
  const auto argv = pointers(argv_texts);
  const auto envp = pointers(env_texts);
  const std::string cwd = options.working_dir.string();

  ChildSetup setup;
  setup.path = path->c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.cwd = cwd.empty() ? nullptr : cwd.c_str();
  setup.stdio[0] = null_in;
  setup.stdio[1] = *out_target;
  setup.stdio[2] = *err_target;
  auto pid = fork_exec(setup, program);
  close_fd(null_in);
  close_fd(null_out);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (!pid) {
    close_all();
    return pid.error();
  }
  Process p;
  p.pid_ = *pid;
  p.stdout_fd_ = out_pipe[0];
  p.stderr_fd_ = err_pipe[0];
  p.limits_.time_limit = options.time_limit;
  p.limits_.max_output_bytes = options.max_output_bytes;
  p.limits_.end_group_on_exit = options.end_group_on_exit;
  p.limits_.abandon = options.abandon;
  p.limits_.abandon_poll = options.abandon_poll;
  return p;
}

ProcessResult Process::wait() {
  ProcessResult result;
  if (pid_ <= 0) return result;
  using clock = std::chrono::steady_clock;
  const bool limited = limits_.time_limit.has_value();
  const auto deadline = clock::now() + limits_.time_limit.value_or(std::chrono::milliseconds(0));
  const std::size_t cap = limits_.max_output_bytes.value_or(std::string::npos);
  const int pidfd = open_pidfd(pid_);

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
        auto& kept = is_out ? result.stdout_bytes : result.stderr_bytes;
        const auto room = cap > kept.size() ? cap - kept.size() : 0;
        kept.append(buf, std::min(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        close_fd(is_out ? stdout_fd_ : stderr_fd_);
      }
    }
    return true;
  };

  while (true) {
    bool exited = false;
    if (!unreaped_child(pid_, &exited)) break;  // reaped behind our back: nothing to collect
    if (exited) {
      // Still unreaped, so the group id is ours to kill.
      if (limits_.end_group_on_exit) (void)::kill(-pid_, SIGKILL);
      // Take what the child left in the pipes, but do not wait for a grandchild that may
      // still hold them open.
      while ((stdout_fd_ >= 0 || stderr_fd_ >= 0) && read_ready(0, false)) {
      }
      break;
    }
    int timeout = -1;
    if (limited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        (void)kill_process_tree(pid_);
        result.timed_out = true;
        break;
      }
      timeout = static_cast<int>(left);
    }
    if (limits_.abandon) {
      if (limits_.abandon->load()) {
        (void)kill_process_tree(pid_);
        result.abandoned = true;
        break;
      }
      const int poll_ms = static_cast<int>(limits_.abandon_poll.count());
      timeout = timeout < 0 ? poll_ms : std::min(timeout, poll_ms);
    }
    if (pidfd < 0) timeout = timeout < 0 ? kFallbackPollMs : std::min(timeout, kFallbackPollMs);
    read_ready(timeout, true);
  }
  int status = 0;
  reap(pid_, &status);
  if (pidfd >= 0) ::close(pidfd);
  close_pipes();
  const bool ours = result.timed_out || result.abandoned;
  result.exit_code = ours ? -1 : decode_status(status);
  if (!ours && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  pid_ = -1;
  return result;
}

void wait_for_exit(std::span<const Process* const> children, std::chrono::milliseconds limit) {
  pollfd fds[8];
  nfds_t n = 0;
  bool all_pidfds = true;
  for (const Process* child : children) {
    if (child->has_exited()) {
      for (nfds_t i = 0; i < n; ++i) ::close(fds[i].fd);
      return;
    }
    const int fd = n < std::size(fds) ? open_pidfd(child->pid()) : -1;
    if (fd < 0) {
      all_pidfds = false;
      continue;
    }
    fds[n++] = {fd, POLLIN, 0};
  }
  // A child without a pidfd is looked at again after a short sleep.
  if (!all_pidfds) limit = std::min(limit, std::chrono::milliseconds(kFallbackPollMs));
  (void)poll_for(fds, n, limit);
  for (nfds_t i = 0; i < n; ++i) ::close(fds[i].fd);
}

Result<ProcessResult> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  auto child = VARNICA_TRY(Process::spawn(program, args, options));
  return child.wait();
}

Result<void> kill_process_tree(int pid) {
  if (pid <= 0) return Error::other("Invalid process id " + std::to_string(pid));
  if (!unreaped_child(pid)) {
    return Error::other("Process " + std::to_string(pid) + " is not a running child");
  }
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
  return ok();
}

namespace {

struct ProcStat {
  int pgrp = 0;
  std::uint64_t start = 0;
};

// Fields 5 (process group) and 22 (start time) of /proc/<pid>/stat; the name in field 2
// may hold blanks and parentheses, so fields are counted after its last ")".
std::optional<ProcStat> read_proc_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  ProcStat stat;
  for (int index = 3; fields >> field; ++index) {
    if (index == 5) stat.pgrp = std::atoi(field.c_str());
    if (index == 22) {
      stat.start = std::strtoull(field.c_str(), nullptr, 10);
      return stat;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> process_start_time(int pid) {
  const auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start;
}

int kill_recorded_group(int pgid, std::uint64_t leader_start) {
  if (pgid <= 1 || pgid == ::getpgrp()) return 0;
  if (const auto leader = read_proc_stat(pgid); leader && leader->start != leader_start) return 0;
  int killed = 0;
  const uid_t uid = ::getuid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::atoi(name.c_str());
    struct stat owner {};
    const auto stat = read_proc_stat(pid);
    if (!stat || stat->pgrp != pgid || ::stat(it->path().c_str(), &owner) != 0 ||
        owner.st_uid != uid) {
      continue;
    }
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

}  // namespace varnica::platform
