/*
 * Launches an add-on's Python server, follows its output and health, and runs helper commands to
 * their end. Each output pipe gets a detached thread that reads bytes, splits them into lines,
 * masks the secret, logs the text and records it in the tail both threads share. The tail's mutex
 * guards the last lines, the descriptors and the count of open streams, from which last_line later
 * picks the line to quote. forward_sidecar_output must be called once for each of the two pipes,
 * or last_line waits out its full limit.
 */
#include "addons/sidecar.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "services/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnica::addons {
namespace {

constexpr std::size_t kReadSize = 8192;

// The search resumes after the three stars, so a secret made of stars cannot match its own mask
// forever. With the secret "ab", "xabab" becomes "x******". An empty secret would match at every
// position and never end, hence the early return.
std::string masked(std::string line, const std::string& secret) {
  if (secret.empty()) return line;
  for (auto at = line.find(secret); at != std::string::npos; at = line.find(secret, at + 3)) {
    line.replace(at, secret.size(), "***");
  }
  return line;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// The unfinished line stays in line_ between calls, so a line may arrive over several reads. A
// line of exactly 65,536 bytes is emitted once, as its "\n" then finds nothing left; one byte more
// gives a second piece of one byte.
void SidecarLineSplitter::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (c == '\n') {
      while (!line_.empty() && line_.back() == '\r') line_.pop_back();
      // A line end right after a full piece adds no empty line.
      if (!(line_.empty() && piece_logged_)) emit_(line_);
      line_.clear();
      piece_logged_ = false;
      continue;
    }
    line_.push_back(c);
    if (line_.size() == kMaxLine) {
      emit_(line_);
      line_.clear();
      piece_logged_ = true;
    }
  }
}

// Needed for a last line without "\n"; a trailing "\r" stays on it, unlike in feed.
void SidecarLineSplitter::finish() {
  if (!line_.empty()) emit_(line_);
  line_.clear();
}

void SidecarOutputTail::attach(std::string_view label, int fd) {
  std::lock_guard lock(mutex_);
  stream(label).fd = fd;
}

void SidecarOutputTail::handling(std::string_view label, bool busy) {
  std::lock_guard lock(mutex_);
  stream(label).busy = busy;
}

void SidecarOutputTail::record(std::string_view label, std::string line) {
  if (line.empty()) return;
  std::lock_guard lock(mutex_);
  Stream& s = stream(label);
  s.last = std::move(line);
  s.at = std::chrono::steady_clock::now();
}

// FIONREAD gives the bytes still unread in the pipe, and busy covers those already read but not
// yet recorded. A stream with fd -1 is skipped, and a failed ioctl counts as nothing waiting.
bool SidecarOutputTail::drained() const {
  for (const Stream* s : {&stderr_, &stdout_}) {
    if (s->fd < 0) continue;
    int waiting = 0;
    if (s->busy || (::ioctl(s->fd, FIONREAD, &waiting) == 0 && waiting > 0)) return false;
  }
  return true;
}

void SidecarOutputTail::forget_earlier() {
  const auto until = std::chrono::steady_clock::now() + kDrainWait;
  std::unique_lock lock(mutex_);
  // The lock is released for each 2 ms sleep because the forwarders need it to record their lines
  // and clear busy. After 500 ms the lines are cleared even if bytes still wait, so a chatty
  // sidecar cannot hold up the caller.
  while (!drained() && std::chrono::steady_clock::now() < until) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lock.lock();
  }
  stderr_.last.clear();
  stdout_.last.clear();
}

void SidecarOutputTail::stream_ended(std::string_view label) {
  std::lock_guard lock(mutex_);
  // From here on drained() skips this stream and no longer queries its descriptor.
  stream(label).fd = -1;
  --open_streams_;
  closed_.notify_all();
}

std::string SidecarOutputTail::last_line(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  closed_.wait_for(lock, limit, [&] { return open_streams_ <= 0; });
  if (stdout_.last.empty()) return stderr_.last;
  if (stderr_.last.empty()) return stdout_.last;
  // Standard output wins only when it is more than 250 ms newer: with stderr at 1000 ms, stdout at
  // 1200 ms still yields the stderr line, while stdout at 1300 ms is quoted itself.
  return stdout_.at > stderr_.at + kSameMoment ? stdout_.last : stderr_.last;
}

void forward_sidecar_output(std::string addon_id, std::string label, int fd, std::string secret,
                            std::shared_ptr<SidecarOutputTail> tail) {
  // Attached before the thread starts, so forget_earlier counts this pipe as soon as the function
  // has returned.
  tail->attach(label, fd);
  std::thread([addon_id = std::move(addon_id), label = std::move(label), fd,
               secret = std::move(secret), tail = std::move(tail)] {
    SidecarLineSplitter lines([&](std::string_view line) {
      auto text = masked(utf8_lossy(line), secret);
      log_info(kSidecarTarget, fmt::format("[Addon:{}][{}] {}", addon_id, label, text));
      tail->record(label, std::move(text));
    });
    char buf[kReadSize];
    while (true) {
      const ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;  // a read error drops the unfinished line
      if (got == 0) {
        lines.finish();
        break;
      }
      // feed calls the lambda above on this same thread, so every line completed by this read is
      // recorded before busy is cleared.
      tail->handling(label, true);
      lines.feed(std::string_view(buf, static_cast<std::size_t>(got)));
      tail->handling(label, false);
    }
    // Must come before close: the system may give the freed number to another file, which
    // drained() would then query.
    tail->stream_ended(label);
    ::close(fd);
  }).detach();
}

bool loopback_port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without this option, connections of an earlier server lingering in TIME_WAIT could make a free
  // port look taken.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

std::vector<std::filesystem::path> nvidia_library_dirs(const std::filesystem::path& venv_dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator lib(venv_dir / "lib", ec), end; !ec && lib != end;
       lib.increment(ec)) {
    const fs::path nvidia = lib->path() / "site-packages" / "nvidia";
    // Links are not followed here. A missing nvidia folder leaves an error in ec, but
    // lib.increment resets it before the loop tests it, so the walk goes on to the next folder.
    if (!fs::is_directory(fs::symlink_status(nvidia, ec))) continue;
    for (fs::directory_iterator pkg(nvidia, ec); !ec && pkg != end; pkg.increment(ec)) {
      std::error_code inner;
      if (fs::is_directory(fs::symlink_status(pkg->path(), inner)) &&
          fs::is_directory(pkg->path() / "lib", inner)) {
        dirs.push_back(pkg->path() / "lib");
      }
    }
  }
  // Directory order is unspecified; sorting gives the same search path at each launch.
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

Result<platform::Process> spawn_sidecar_process(const SidecarLaunch& launch) {
  const std::string port = std::to_string(launch.port);
  log_info(kSidecarTarget,
           fmt::format("[Addon] Spawning sidecar: {} -m uvicorn app:app --port {} (cwd: {})",
                       launch.python.string(), port, launch.addon_dir.string()));
  platform::ProcessOptions options;
  options.stdout_mode = platform::OutputMode::Pipe;
  options.stderr_mode = platform::OutputMode::Pipe;
  options.working_dir = launch.addon_dir;
  options.environment = launch.environment;
  // Python would otherwise buffer output to a pipe in blocks, and log lines would arrive late or
  // be lost in a crash.
  options.environment.emplace_back("PYTHONUNBUFFERED", "1");
  std::string libraries;
  for (const auto& dir : nvidia_library_dirs(launch.venv_dir)) {
    libraries += (libraries.empty() ? "" : ":") + dir.string();
  }
  // Folders "a" and "b" with an inherited "c" give "a:b:c". An empty inherited value adds no
  // colon, since the dynamic linker reads an empty entry as the current directory. Without any
  // such folder the variable is not set here.
  if (!libraries.empty()) {
    const std::string inherited = env_or_empty("LD_LIBRARY_PATH");
    options.environment.emplace_back("LD_LIBRARY_PATH",
                                     inherited.empty() ? libraries : libraries + ":" + inherited);
  }
  return platform::Process::spawn(
      launch.python.string(), {"-m", "uvicorn", "app:app", "--port", port, "--host", "127.0.0.1"},
      options);
}

bool wait_for_sidecar_health(std::uint16_t port, const HealthWait& wait,
                             const std::function<bool()>& alive) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const services::HttpClient client;
  services::OutgoingRequest probe;
  probe.url = fmt::format("http://127.0.0.1:{}/health", port);
  probe.timeout = wait.request_timeout;
  while (true) {
    // The budget is tested only between probes, so a probe begun just before the end may still run
    // for its own timeout and even succeed. A refused connection is normal while the server starts
    // and just leads to the next pause.
    if (clock::now() - start >= wait.budget) {
      log_warn(kSidecarTarget,
               fmt::format("[Addon] Port {} did not become healthy within {}s", port,
                           std::chrono::duration_cast<std::chrono::seconds>(wait.budget).count()));
      return false;
    }
    if (!alive()) return false;
    if (auto answer = client.send(probe);
        answer && answer->head.status >= 200 && answer->head.status <= 299) {
      const std::chrono::duration<double> took = clock::now() - start;
      log_info(kSidecarTarget,
               fmt::format("[Addon] Port {} healthy after {:.2f}s", port, took.count()));
      return true;
    }
    std::this_thread::sleep_for(wait.pause);
  }
}

Result<ManagedCommandOutput, std::string> run_managed_command(const ManagedCommandSpec& spec) {
  platform::ProcessOptions options;
  options.stdout_mode = platform::OutputMode::Capture;
  options.stderr_mode = platform::OutputMode::Capture;
  options.max_output_bytes = spec.max_output_bytes;
  options.time_limit = spec.timeout;
  options.working_dir = spec.working_dir;
  options.end_group_on_exit = true;
  options.abandon = spec.cancel;
  for (const char* name :
       {"OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS", "NUMEXPR_NUM_THREADS"}) {
    options.environment.emplace_back(name, "1");
  }
  // A command that ran but exited with a nonzero code is still a successful result here; the
  // caller must check status itself.
  auto run = platform::run_process(spec.program.string(), spec.args, options);
  if (!run) return "failed to spawn managed command: " + run.error().message;
  if (run->abandoned) return std::string("managed command was cancelled");
  if (run->timed_out) {
    const std::chrono::duration<double> limit = spec.timeout;
    return fmt::format("managed command timed out after {:.1f} seconds", limit.count());
  }
  return ManagedCommandOutput{run->exit_code, utf8_lossy(run->stdout_bytes),
                              utf8_lossy(run->stderr_bytes)};
}

}  // namespace varnica::addons
